#include "listener/thread_entry.h"

#include <optional>
#include <string>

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

// Listener thread. A failure that the input system explained is told with
// its reason after the key's own text.
bool RegisterHotKeys(KeySource& keys, LevelSink& sink) {
  for (const HotKeyEntry& key : kHotKeys) {
    if (!keys.RegisterHotKey(key.id, key.virtualKey)) {
      if (keys.QuitPosted()) return false;
      const std::string reason = keys.RefusalReason();
      if (reason.empty()) {
        sink.QueueWarning(key.registrationFailure);
      } else {
        sink.QueueWarning((std::string(key.registrationFailure) + ": " + reason).c_str());
      }
      return false;
    }
  }
  return true;
}

// Listener thread. Reads start at 0, so a failed read acts on silence
// rather than on an undefined value. `read` tells whether it succeeded.
float ReadLevel(EndpointVolume& volume, bool* read = nullptr) {
  float level = 0.0f;
  const bool done = volume.GetMasterVolumeLevelScalar(&level);
  if (read != nullptr) *read = done;
  return level;
}

// Listener thread. What the device holds after a write of `written`: the
// written level itself when the device cannot be read back.
float HeldAfterWrite(EndpointVolume& volume, float written) {
  float held = written;
  volume.GetMasterVolumeLevelScalar(&held);
  return held;
}

// Listener thread. One step up or down, clamped to 0.0 to 1.0. A device may
// store the level on a grid coarser than the step (1/255 or 1/32 of full
// scale), and a write that it rounds back to where it was would make the key
// do nothing: then the target moves on by whole steps until the device moves
// or the end of the range is reached. The level reported is what the device
// holds afterwards. A device that cannot be read back is taken at its word.
// `read` tells whether the level it started from was read from the device.
int32_t Step(EndpointVolume& volume, bool up, bool* read) {
  const float step = volumeStep.load(std::memory_order_relaxed);
  const float before = ReadLevel(volume, read);
  float target = before;
  float held = before;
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
    held = HeldAfterWrite(volume, target);
    const bool atEnd = up ? target >= 1.0f : target <= 0.0f;
    if (held != before || atEnd || step <= 0.0f) break;
  }
  return LevelToPercentRounded(held);
}

// Listener thread. `read` tells whether the mute state it toggled was read
// from the device; a failed read leaves the flag as it was, and the toggle
// then acts on "not muted".
int32_t ToggleMute(EndpointVolume& volume, bool* read) {
  constexpr int32_t kNotRead = -1;
  int32_t wasMuted = kNotRead;
  volume.GetMute(&wasMuted);
  *read = wasMuted != kNotRead;
  if (!*read) wasMuted = 0;
  volume.SetMute(wasMuted == 0 ? 1 : 0);
  if (wasMuted == 0) return kMutedLevel;
  return LevelToPercentRounded(ReadLevel(volume));
}

// Listener thread. The level code of a press that the device did not answer
// at all: what the device holds when it next answers, muted or not for the
// mute key. Each try waits for the device as long as the endpoint allows;
// the quit request ends the tries, with nothing to deliver.
std::optional<int32_t> LevelAtNextAnswer(KeySource& keys, Endpoint& endpoint, uint64_t id) {
  while (!keys.QuitPosted()) {
    EndpointVolumeHandle volume = endpoint.OpenEndpointVolume();
    if (!volume) return 0;
    const float level = ReadLevel(*volume);
    int32_t muted = 0;
    if (id == 3) volume->GetMute(&muted);
    if (!volume->DeviceMissing()) return muted != 0 ? kMutedLevel : LevelToPercentRounded(level);
    if (!volume->Unanswered()) return 0;
  }
  return std::nullopt;
}

// Listener thread. One accepted press of hot key `id`: the level code to
// deliver, or nothing for an id that is not one of the three keys (or for
// a press still unanswered at the quit request).
std::optional<int32_t> HandleHotKey(KeySource& keys, Endpoint& endpoint, uint64_t id) {
  EndpointVolumeHandle volume = endpoint.OpenEndpointVolume();
  if (!volume) return 0;
  std::optional<int32_t> level;
  bool read = false;
  switch (id) {
    case 1:
      level = Step(*volume, true, &read);
      break;
    case 2:
      level = Step(*volume, false, &read);
      break;
    case 3:
      level = ToggleMute(*volume, &read);
      break;
    default:
      return std::nullopt;
  }
  if (!volume->DeviceMissing()) return level;
  // A device found missing only by the press itself counts as none.
  if (!volume->Unanswered()) return 0;
  // A device that did not answer in time is still there. A press that read
  // its state sent its write, which may yet take effect: it tells what it
  // wrote. One that got no answer at all tells what the device holds next.
  if (read) return level;
  volume.reset();
  return LevelAtNextAnswer(keys, endpoint, id);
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
    if (const std::optional<int32_t> level = HandleHotKey(keys, endpoint, message.id)) sink.QueueLevel(*level);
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
