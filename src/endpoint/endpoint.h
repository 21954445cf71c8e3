// The default playback device's volume control, one operation at a time.
//
// OpenEndpointVolume() hands back a handle to the volume control of the device
// that is the default at this moment, or an empty handle when there is none,
// and then tells whether the audio system itself could not be reached.
// A platform that can name the default device without looking it up may
// defer the lookup to the handle's first call; the handle then tells whether
// the device turned out to be missing. The holder performs one operation (a
// JavaScript call or one key press) and releases the handle. Platform files
// implement these two classes; the logic above them uses nothing else, so it
// runs unchanged on a fake.
#pragma once

#include <cstdint>
#include <memory>

#include "common/wait_companion.h"

namespace volknob {

// Why an open or a call had no device to act on.
enum class Absence {
  NoDevice,       // the audio system answered: no default device, or it failed a read
  NoAudioSystem,  // the sound server, or the audio service, could not be reached
  WriteRefused,   // the device is there, but refused the write
  ServerSilent,   // the sound server is there but did not answer in time
};

// Mirrors IAudioEndpointVolume: the level is a scalar from 0.0 to 1.0 and the
// mute state a 32-bit flag, non-zero meaning muted. A call that fails says so
// through DeviceMissing(); the level read also reports it itself.
class EndpointVolume {
 public:
  virtual ~EndpointVolume() = default;
  // Writes the current master level, 0.0 to 1.0, into *level; false, with
  // *level untouched, when the device could not be read.
  virtual bool GetMasterVolumeLevelScalar(float* level) = 0;
  virtual void SetMasterVolumeLevelScalar(float level) = 0;
  // Writes the current mute state into *muted; leaves it as it was on failure.
  virtual void GetMute(int32_t* muted) = 0;
  virtual void SetMute(int32_t muted) = 0;
  // The number of levels the device stores, from 0.0 to 1.0 inclusive, so
  // that one of its steps is 1 / (count - 1) of the range; false when the
  // device does not tell. A device that keeps levels finer than any step
  // need not.
  virtual bool GetVolumeStepCount(uint32_t* count) {
    static_cast<void>(count);
    return false;
  }
  // Whether a call found no default device to act on, or the device refused
  // or failed it (also because it went, or its audio service restarted,
  // since the open): the writes then went nowhere and the reads gave
  // nothing, and callers treat the device as missing. A handle whose open
  // deferred the lookup, or whose calls can fail, says so.
  virtual bool DeviceMissing() const { return false; }
  // Whether DeviceMissing() is from a sound server that did not answer in
  // time, such as a stopped one, rather than one that has no device or has
  // gone: the device may well be there. A write already sent may still take
  // effect, and the reads then give the state that the handle knew with its
  // writes on it; a handle that got no answer at all reads nothing.
  virtual bool Unanswered() const { return false; }
  // Once DeviceMissing(): why. A handle whose calls can fail for want of
  // the audio system says so.
  virtual Absence WhyMissing() const { return Absence::NoDevice; }
  // Gives up the holder's reference; the object must not be used afterwards.
  virtual void Release() = 0;
};

struct EndpointVolumeRelease {
  void operator()(EndpointVolume* volume) const { volume->Release(); }
};
using EndpointVolumeHandle = std::unique_ptr<EndpointVolume, EndpointVolumeRelease>;

// The empty handle of an open that found no device, telling why.
inline EndpointVolumeHandle NoEndpointVolume(Absence* absence, Absence why) {
  if (absence != nullptr) *absence = why;
  return EndpointVolumeHandle();
}

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // May be called on any thread, on several at once. Empty means that there
  // is no default playback device or that its volume control is unavailable;
  // *absence, when given, then tells which.
  virtual EndpointVolumeHandle OpenEndpointVolume(Absence* absence) = 0;

  // Keeps the default device's state current on the calling thread from the
  // platform's change events, so that later opens on this thread skip the
  // lookup and an operation costs only its writes. The thread's wait serves
  // the returned companion; destroying it, on the same thread, ends the
  // tracking. Null where every open looks the device up afresh.
  virtual std::unique_ptr<WaitCompanion> KeepDefaultDeviceCurrent() { return nullptr; }

  // Starts loading, on a thread of its own, what the platform's calls need,
  // so that a first call made later finds it loaded; a call made meanwhile
  // waits for that load instead of making its own. Once per process; a
  // platform that loads nothing at run time does nothing.
  virtual void LoadAhead() {}

  // The platform's endpoint; defined by the platform file that the build picks.
  static Endpoint& System();
};

}  // namespace volknob
