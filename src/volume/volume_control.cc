#include "volume/volume_control.h"

#include "volume/level.h"

namespace volknob {

std::optional<int32_t> ReadVolumePercent(Endpoint& endpoint) {
  EndpointVolumeHandle volume = endpoint.OpenEndpointVolume();
  if (!volume) return std::nullopt;
  float level = 0.0f;
  if (!volume->GetMasterVolumeLevelScalar(&level) || volume->DeviceMissing()) return std::nullopt;
  return LevelToPercentTruncated(level);
}

std::optional<int32_t> ApplyVolumePercent(Endpoint& endpoint, int32_t percent) {
  EndpointVolumeHandle volume = endpoint.OpenEndpointVolume();
  if (!volume) return std::nullopt;
  const float level = PercentToLevel(percent);
  volume->SetMasterVolumeLevelScalar(level);
  if (volume->DeviceMissing()) return std::nullopt;
  return LevelToPercentRounded(level);
}

std::optional<bool> ReadMute(Endpoint& endpoint) {
  EndpointVolumeHandle volume = endpoint.OpenEndpointVolume();
  if (!volume) return std::nullopt;
  int32_t muted = 0;
  volume->GetMute(&muted);
  if (volume->DeviceMissing()) return std::nullopt;
  return muted != 0;
}

}  // namespace volknob
