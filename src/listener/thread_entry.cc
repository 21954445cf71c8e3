#include "listener/thread_entry.h"

#include <optional>

#include "listener/press_debounce.h"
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
      if (!keys.QuitPosted()) sink.QueueWarning(key.registrationFailure);
      return false;
    }
  }
  return true;
}

// Listener thread. The level the device reads; nothing when this read, or
// a call before it, failed.
std::optional<float> ReadLevel(EndpointVolume& volume) {
  float level = 0.0f;
  if (!volume.GetMasterVolumeLevelScalar(&level) || volume.DeviceMissing()) return std::nullopt;
  return level;
}

// Listener thread. One step up or down, clamped to 0.0 to 1.0. A device may
// store the level on a grid coarser than the step (1/255 or 1/32 of full
// scale), and a write that it rounds back to where it was would make the key
// do nothing: then the target moves on by whole steps until the device moves
// or the end of the range is reached. The level reported is what the device
// reads afterwards; nothing when a call failed, and then no more is written.
std::optional<int32_t> Step(EndpointVolume& volume, bool up) {
  const float step = volumeStep.load(std::memory_order_relaxed);
  const std::optional<float> before = ReadLevel(volume);
  if (!before) return std::nullopt;
  float target = *before;
  float held = *before;
  // A step of at least 1 % reaches the end of the range within 100 moves.
  for (int move = 0; move < 101; ++move) {
    if (up) {
      const float sum = target + step;
      target = 1.0f < sum ? 1.0f : sum;
    } else {
      const float difference = target - step;
      target = 0.0f > difference ? 0.0f : difference;
    }
    volume.SetMasterVolumeLevelScalar(target);
    if (volume.DeviceMissing()) return std::nullopt;
    const std::optional<float> read = ReadLevel(volume);
    if (!read) return std::nullopt;
    held = *read;
    const bool atEnd = up ? target >= 1.0f : target <= 0.0f;
    if (held != *before || atEnd || step <= 0.0f) break;
  }
  return LevelToPercentRounded(held);
}

// Listener thread. The level code of a press of the mute key; nothing when
// a call failed, and then no more is written.
std::optional<int32_t> ToggleMute(EndpointVolume& volume) {
  int32_t wasMuted = 0;
  volume.GetMute(&wasMuted);
  if (volume.DeviceMissing()) return std::nullopt;
  volume.SetMute(wasMuted == 0 ? 1 : 0);
  if (volume.DeviceMissing()) return std::nullopt;
  if (wasMuted == 0) return kMutedLevel;
  const std::optional<float> level = ReadLevel(volume);
  if (!level) return std::nullopt;
  return LevelToPercentRounded(*level);
}

// Listener thread. One accepted press of hot key `id`: the level code to
// deliver, or nothing for an id that is not one of the three keys.
std::optional<int32_t> HandleHotKey(Endpoint& endpoint, uint64_t id) {
  EndpointVolumeHandle volume = endpoint.OpenEndpointVolume();
  if (!volume) return 0;
  std::optional<int32_t> level;  // nothing when a call failed
  switch (id) {
    case 1:
      level = Step(*volume, true);
      break;
    case 2:
      level = Step(*volume, false);
      break;
    case 3:
      level = ToggleMute(*volume);
      break;
    default:
      return std::nullopt;
  }
  // A device found missing only by the press itself, or that failed one of
  // its calls, counts as none.
  return level && !volume->DeviceMissing() ? level : 0;
}

// Listener thread. Waits for and handles messages until the quit request.
void Listen(KeySource& keys, Clock& clock, Endpoint& endpoint, LevelSink& sink) {
  PressDebounce debounce(clock.NowNanoseconds());
  for (;;) {
    const KeyMessage message = keys.GetMessage();
    if (message.kind == KeyMessage::Kind::Failed) sink.Fatal("ThreadEntry", "code == -1 failed");
    if (message.kind == KeyMessage::Kind::Quit) return;
    if (message.kind == KeyMessage::Kind::Disconnected) {
      sink.QueueWarning(message.diagnostic);
      return;
    }
    if (message.kind != KeyMessage::Kind::HotKey) continue;
    if (!debounce.Accept(message, clock.NowNanoseconds())) continue;
    // A refused level is dropped; the next press is delivered as usual.
    if (const std::optional<int32_t> level = HandleHotKey(endpoint, message.id)) sink.QueueLevel(*level);
  }
}

}  // namespace

void ThreadEntry(KeySource& keys, Clock& clock, Endpoint& endpoint, LevelSink& sink) {
  // Started first, so the device is known by the time the first key comes.
  std::unique_ptr<WaitCompanion> deviceState = endpoint.KeepDefaultDeviceCurrent();
  if (deviceState) keys.WaitAlsoFor(*deviceState);
  if (RegisterHotKeys(keys, sink)) Listen(keys, clock, endpoint, sink);
  keys.ReleaseKeys();
  deviceState.reset();
  sink.Release();
}

}  // namespace volknob
