/*
 * Each call opens the endpoint, does one operation and passes its value through UnlessMissing,
 * which turns a device found missing into nothing.
 */
#include "volume/volume_control.h"

#include "common/level.h"

namespace volknob {

std::optional<int32_t> ReadVolumePercent(Endpoint& endpoint, Absence* absence) {
  EndpointVolumeHandle volume = endpoint.OpenEndpointVolume(absence);
  if (!volume) return std::nullopt;
  float level = 0.0f;
  // A failed read with the device still there ends here, with *absence as the open left it; a
  // missing device goes on, so that UnlessMissing can set the cause.
  if (!volume->GetMasterVolumeLevelScalar(&level) && !volume->DeviceMissing()) return std::nullopt;
  return UnlessMissing(*volume, LevelToPercentTruncated(level), absence);
}

std::optional<int32_t> ApplyVolumePercent(Endpoint& endpoint, int32_t percent, Absence* absence) {
  EndpointVolumeHandle volume = endpoint.OpenEndpointVolume(absence);
  if (!volume) return std::nullopt;
  const float level = PercentToLevel(percent);
  volume->SetMasterVolumeLevelScalar(level);
  return UnlessMissing(*volume, LevelToPercentRounded(level), absence);
}

std::optional<bool> ReadMute(Endpoint& endpoint, Absence* absence) {
  EndpointVolumeHandle volume = endpoint.OpenEndpointVolume(absence);
  if (!volume) return std::nullopt;
  int32_t muted = 0;
  volume->GetMute(&muted);
  return UnlessMissing(*volume, muted != 0, absence);
}

}  // namespace volknob
