// The three volume keys, captured system-wide for one listener thread.
//
// A platform file implements KeySource and KeySource::Create(); the listener
// logic uses nothing else of the platform's input system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/wait_companion.h"

namespace volknob {

// Windows virtual-key codes of the volume keys (VK_VOLUME_UP and so on);
// every platform names the keys by them.
constexpr uint32_t kVolumeUpKey = 0xAF;
constexpr uint32_t kVolumeDownKey = 0xAE;
constexpr uint32_t kVolumeMuteKey = 0xAD;

// Why a registration failed.
enum class KeyRefusal {
  Held,            // another program holds the key
  NoDisplay,       // there is nothing to register with: no X display, or it did not answer
  DisplayRefused,  // the X server refused the connection (FailureReason() tells its words)
};

struct KeyMessage {
  enum class Kind {
    HotKey,        // a press of a registered key; id is its registration id
    Other,         // any other message the thread's queue yields
    Quit,          // the quit request
    Disconnected,  // the input system went away; the listener ends with a warning
    Failed,        // the wait itself failed; the process cannot go on
  };
  Kind kind;
  uint64_t id;
  const char* diagnostic;  // set for Disconnected
  // For a HotKey: when the key was pressed, as the input system stamped it,
  // in nanoseconds on the source's own never-decreasing timeline, and the
  // granularity of that stamp. A granularity of 0 means no stamp: the
  // listener then times the press by when it takes it.
  int64_t pressedAt = 0;
  int64_t pressedAtGranularity = 0;
};

class KeySource {
 public:
  virtual ~KeySource() = default;

  // Listener thread, before the start call returns: binds the source to the
  // calling thread so that a quit request posted from then on is not lost.
  virtual void AttachToCurrentThread() = 0;
  // Listener thread. Registers a system-wide hot key for the calling thread;
  // false when the key is held elsewhere or the input system is unavailable.
  virtual bool RegisterHotKey(int id, uint32_t virtualKey) = 0;
  // Listener thread, after a failed registration: why, in words, where the
  // source can tell more than WhyRefused() does (an X server that refused
  // the connection, in its own words, or what kept the source from one);
  // empty when the key is held elsewhere.
  virtual std::string FailureReason() const { return {}; }
  // Listener thread, after RegisterHotKey returned false: why.
  virtual KeyRefusal WhyRefused() const = 0;
  // Listener thread, before the first wait. Each wait from then on also
  // serves `companion`, which outlives the waits. A source whose wait
  // cannot watch descriptors leaves it be: the companion's owner then
  // catches up when it next acts.
  virtual void WaitAlsoFor(WaitCompanion& companion) { static_cast<void>(companion); }
  // Listener thread. Waits for the next message and returns it. Once a quit
  // request is in, it still returns the presses that came before it, in
  // order, and then Quit.
  virtual KeyMessage GetMessage() = 0;
  // Listener thread, last call: gives back every key it registered.
  virtual void ReleaseKeys() = 0;

  // Any thread. The listener thread's current or next wait returns Quit.
  virtual void PostQuit() = 0;
  // Any thread. Whether PostQuit has been called; a registration that fails
  // after it is the end of the listener, not a key held elsewhere.
  virtual bool QuitPosted() const = 0;

  // Created on the JavaScript thread, one per listener.
  static std::unique_ptr<KeySource> Create();
};

}  // namespace volknob
