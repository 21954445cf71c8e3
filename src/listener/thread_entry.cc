#include "listener/thread_entry.h"

#include <optional>

#include "listener/volume_step.h"
#include "volume/level.h"

namespace volknob {
namespace {

struct HotKeyEntry {
  int id;
  uint32_t virtualKey;
  const char* registrationFailure;
};

// Registered in this order; the ids come back with each press.
constexpr HotKeyEntry kHotKeys[] = {
    {1, kVolumeUpKey, "RegisterHotKey VK_VOLUME_UP failed"},
    {2, kVolumeDownKey, "RegisterHotKey VK_VOLUME_DOWN failed"},
    {3, kVolumeMuteKey, "RegisterHotKey VK_VOLUME_MUTE failed"},
};

// Listener thread.
bool RegisterHotKeys(KeySource& keys, LevelSink& sink) {
  for (const HotKeyEntry& key : kHotKeys) {
    if (!keys.RegisterHotKey(key.id, key.virtualKey)) {
      sink.QueueWarning(key.registrationFailure);
      return false;
    }
  }
  return true;
}

// Listener thread. Reads start at 0, so a failed read acts on silence
// rather than on an undefined value.
float ReadLevel(EndpointVolume& volume) {
  float level = 0.0f;
  volume.GetMasterVolumeLevelScalar(&level);
  return level;
}

// Listener thread.
int32_t Raise(EndpointVolume& volume) {
  const float sum = ReadLevel(volume) + volumeStep.load(std::memory_order_relaxed);
  const float next = 1.0f < sum ? 1.0f : sum;
  volume.SetMasterVolumeLevelScalar(next);
  return LevelToPercentRounded(next);
}

// Listener thread.
int32_t Lower(EndpointVolume& volume) {
  const float difference = ReadLevel(volume) - volumeStep.load(std::memory_order_relaxed);
  const float next = 0.0f > difference ? 0.0f : difference;
  volume.SetMasterVolumeLevelScalar(next);
  return LevelToPercentRounded(next);
}

// Listener thread.
int32_t ToggleMute(EndpointVolume& volume) {
  int32_t wasMuted = 0;
  volume.GetMute(&wasMuted);
  volume.SetMute(wasMuted == 0 ? 1 : 0);
  if (wasMuted == 0) return kMutedLevel;
  return LevelToPercentRounded(ReadLevel(volume));
}

// Listener thread. One accepted press of hot key `id`: the level code to
// deliver, or nothing for an id that is not one of the three keys.
std::optional<int32_t> HandleHotKey(Endpoint& endpoint, uint64_t id) {
  EndpointVolumeHandle volume = endpoint.OpenEndpointVolume();
  if (!volume) return 0;
  switch (id) {
    case 1:
      return Raise(*volume);
    case 2:
      return Lower(*volume);
    case 3:
      return ToggleMute(*volume);
    default:
      return std::nullopt;
  }
}

// Listener thread. Waits for and handles messages until the quit request.
void Listen(KeySource& keys, Clock& clock, Endpoint& endpoint, LevelSink& sink) {
  int64_t reference = clock.NowNanoseconds();
  for (;;) {
    const KeyMessage message = keys.GetMessage();
    if (message.kind == KeyMessage::Kind::Failed) sink.Fatal("ThreadEntry", "code == -1 failed");
    if (message.kind == KeyMessage::Kind::Quit) return;
    if (message.kind == KeyMessage::Kind::Disconnected) {
      sink.QueueWarning(message.diagnostic);
      return;
    }
    if (message.kind != KeyMessage::Kind::HotKey) continue;
    const int64_t now = clock.NowNanoseconds();
    if (now - reference < kDebounceNanoseconds) continue;
    reference = now;
    // A refused level is dropped; the next press is delivered as usual.
    if (const std::optional<int32_t> level = HandleHotKey(endpoint, message.id)) sink.QueueLevel(*level);
  }
}

}  // namespace

void ThreadEntry(KeySource& keys, Clock& clock, Endpoint& endpoint, LevelSink& sink) {
  if (RegisterHotKeys(keys, sink)) Listen(keys, clock, endpoint, sink);
  keys.ReleaseKeys();
  sink.Release();
}

}  // namespace volknob
