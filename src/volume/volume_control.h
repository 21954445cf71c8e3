// Reading and setting the master volume and mute state, one endpoint
// operation each. Free of Node-API types, so a fake endpoint drives it.
#pragma once

#include <cstdint>
#include <optional>

#include "endpoint/endpoint.h"

namespace volknob {

// Each returns nothing when there is no default playback device, found at
// the open or by the operation itself, or when the device refused or failed
// the operation; *absence, when given, then tells whether the audio system
// could not be reached.
std::optional<int32_t> ReadVolumePercent(Endpoint& endpoint, Absence* absence = nullptr);
// `percent` has been checked to lie within 0 to 100.
std::optional<int32_t> ApplyVolumePercent(Endpoint& endpoint, int32_t percent, Absence* absence = nullptr);
std::optional<bool> ReadMute(Endpoint& endpoint, Absence* absence = nullptr);

// Nothing, with *absence telling why, when `volume` found its device missing.
template <typename T>
std::optional<T> UnlessMissing(const EndpointVolume& volume, T value, Absence* absence) {
  if (!volume.DeviceMissing()) return value;
  if (absence != nullptr) *absence = volume.WhyMissing();
  return std::nullopt;
}

// Opens the device first and only then calls readMuted() for the state to
// write, so the argument's value is read while the device is open.
template <typename ReadMuted>
std::optional<bool> ApplyMute(Endpoint& endpoint, ReadMuted readMuted, Absence* absence = nullptr) {
  EndpointVolumeHandle volume = endpoint.OpenEndpointVolume(absence);
  if (!volume) return std::nullopt;
  const bool muted = readMuted();
  volume->SetMute(muted ? 1 : 0);
  return UnlessMissing(*volume, muted, absence);
}

}  // namespace volknob
