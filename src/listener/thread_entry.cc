#include "listener/thread_entry.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "common/level.h"
#include "listener/press_debounce.h"
#include "listener/volume_step.h"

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

ErrorCause CauseOf(KeyRefusal refusal) {
  switch (refusal) {
    case KeyRefusal::Held:
      return ErrorCause::KeyHeld;
    case KeyRefusal::NoDisplay:
      return ErrorCause::NoDisplay;
    case KeyRefusal::DisplayRefused:
      return ErrorCause::DisplayRefused;
  }
  return ErrorCause::KeyHeld;
}

// Listener thread. A failure that the input system explained is told with
// its reason after the key's own text.
bool RegisterHotKeys(KeySource& keys, LevelSink& sink) {
  for (const HotKeyEntry& key : kHotKeys) {
    if (!keys.RegisterHotKey(key.id, key.virtualKey)) {
      if (keys.QuitPosted()) return false;
      const ErrorCause cause = CauseOf(keys.WhyRefused());
      const std::string reason = keys.FailureReason();
      if (reason.empty()) {
        sink.QueueWarning(key.registrationFailure, cause);
      } else {
        sink.QueueWarning((std::string(key.registrationFailure) + ": " + reason).c_str(), cause);
      }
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

// Listener thread. How many moves of `step` one press may make: as many as
// keep it within one device step beyond `step`. A device that tells no
// steps keeps levels finer than a step, and one move is enough.
int MovesAllowed(EndpointVolume& volume, float step) {
  uint32_t count = 0;
  if (!volume.GetVolumeStepCount(&count) || count < 2) return 1;
  const double deviceStep = 1.0 / static_cast<double>(count - 1);
  // The allowance lets a device step of exactly k user steps give k more
  // moves despite the rounding of the single-precision step.
  const double more = std::floor(deviceStep / static_cast<double>(step) + 1e-6);
  // A step is at least 1 %, so 100 more moves reach the end of the range.
  return 1 + static_cast<int>(std::min(more, 100.0));
}

// Listener thread. One step up or down, clamped to 0.0 to 1.0. A device may
// store the level on a grid coarser than the step (1/255 or 1/32 of full
// scale), and a write that it rounds back to where it was would make the key
// do nothing: then the target moves on by whole steps until the device
// moves, the end of the range is reached, or the target has gone one device
// step beyond the first move. That bound also holds a device whose
// read-back lags its writes, which would otherwise walk one press to the end
// of the range. The level reported is what the device reads afterwards. A
// write that the device did not answer in time may still take effect: the
// press then reports what it wrote. Nothing when a call failed, and then no
// more is written. Up at full scale writes nothing: a level above it (a
// sound server's software boost, which reads as full scale) is kept, not
// lowered to full scale.
std::optional<int32_t> Step(EndpointVolume& volume, bool up) {
  const float step = volumeStep.load(std::memory_order_relaxed);
  const std::optional<float> before = ReadLevel(volume);
  if (!before) return std::nullopt;
  if (up && *before >= 1.0f) return LevelToPercentRounded(1.0f);
  float target = *before;
  float held = *before;
  int moves = 1;
  for (int move = 0; move < moves; ++move) {
    if (up) {
      const float sum = target + step;
      target = 1.0f < sum ? 1.0f : sum;
    } else {
      const float difference = target - step;
      target = 0.0f > difference ? 0.0f : difference;
    }
    volume.SetMasterVolumeLevelScalar(target);
    const std::optional<float> readBack = ReadLevel(volume);
    if (!readBack) {
      if (volume.Unanswered()) return LevelToPercentRounded(target);
      return std::nullopt;
    }
    held = *readBack;
    const bool atEnd = up ? target >= 1.0f : target <= 0.0f;
    if (held != *before || atEnd || step <= 0.0f) break;
    // Asked only of a device that did not move.
    if (move == 0) moves = MovesAllowed(volume, step);
  }
  return LevelToPercentRounded(held);
}

// Listener thread. The level code of a press of the mute key: nothing when
// a call failed, and then no more is written. An unmute reads the level
// first, so that one that the device did not answer in time still tells
// the level it unmuted.
std::optional<int32_t> ToggleMute(EndpointVolume& volume) {
  int32_t wasMuted = 0;
  volume.GetMute(&wasMuted);
  if (volume.DeviceMissing()) return std::nullopt;
  std::optional<float> level;
  if (wasMuted != 0) {
    level = ReadLevel(volume);
    if (!level) return std::nullopt;
  }
  volume.SetMute(wasMuted == 0 ? 1 : 0);
  if (volume.DeviceMissing() && !volume.Unanswered()) return std::nullopt;
  return level ? LevelToPercentRounded(*level) : kMutedLevel;
}

// Listener thread. The level code of a press that the device did not answer
// at all: what the device holds when it next answers, muted or not for the
// mute key. Each try waits for the device as long as the endpoint allows;
// the quit request ends the tries, with nothing to deliver.
std::optional<int32_t> LevelAtNextAnswer(KeySource& keys, Endpoint& endpoint, uint64_t id) {
  while (!keys.QuitPosted()) {
    EndpointVolumeHandle volume = endpoint.OpenEndpointVolume(nullptr);
    if (!volume) return 0;
    const std::optional<float> level = ReadLevel(*volume);
    int32_t muted = 0;
    if (level && id == 3) volume->GetMute(&muted);
    if (level && !volume->DeviceMissing()) return muted != 0 ? kMutedLevel : LevelToPercentRounded(*level);
    if (!volume->Unanswered()) return 0;
  }
  return std::nullopt;
}

// Listener thread. One accepted press of hot key `id`: the level code to
// deliver, or nothing for an id that is not one of the three keys (or for
// a press still unanswered at the quit request).
std::optional<int32_t> HandleHotKey(KeySource& keys, Endpoint& endpoint, uint64_t id) {
  // A press finds no device whatever the reason, and reports 0.
  EndpointVolumeHandle volume = endpoint.OpenEndpointVolume(nullptr);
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
  // A device that did not answer in time is still there: a press whose
  // write went out tells what it wrote, one that got no answer at all what
  // the device holds next.
  if (volume->Unanswered()) {
    if (level) return level;
    volume.reset();
    return LevelAtNextAnswer(keys, endpoint, id);
  }
  // A device found missing only by the press itself, or that refused or
  // failed one of its calls, counts as none.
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
      sink.QueueWarning(message.diagnostic, ErrorCause::DisplayLost);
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
