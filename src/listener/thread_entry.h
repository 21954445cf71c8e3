// The listener thread's routine: it owns the three volume keys, turns each
// press into a volume or mute change, and hands one level code per handled
// press to JavaScript. Free of Node-API types, so fakes drive it in tests.
#pragma once

#include <cstdint>

#include "common/error_code.h"
#include "endpoint/endpoint.h"
#include "listener/clock.h"
#include "listener/key_source.h"

namespace volknob {

// Level codes: 0 to 100 is the volume after the press, kMutedLevel means the
// mute key has just muted the device, and 0 is also what a press yields when
// there is no default playback device, or when the device refused or failed
// one of the press's calls. A device whose server does not answer in time is
// still there: a press that sent its write yields the level it wrote, and one
// that got no answer at all the level the device holds when it next answers.
constexpr int32_t kMutedLevel = -1;

// The listener thread's channel back to JavaScript.
class LevelSink {
 public:
  virtual ~LevelSink() = default;
  // Listener thread. Queues a level for the callback; false if the host refused it.
  virtual bool QueueLevel(int32_t level) = 0;
  // Listener thread. Queues a warning for the application, with the cause
  // that its code names; the text is copied.
  virtual void QueueWarning(const char* message, ErrorCause cause) = 0;
  // Listener thread, once, as its last use of the sink.
  virtual void Release() = 0;
  // Listener thread. Ends the process through the host's fatal-error call.
  [[noreturn]] virtual void Fatal(const char* location, const char* message) = 0;
};

// Listener thread. Registers the keys, handles presses until the quit
// request, then gives the keys and the sink back. A key that cannot be
// registered becomes a warning (the key held, or no display), and the thread
// ends without listening; a registration cut short by the quit request ends
// it without one. The input system going away is a warning too.
void ThreadEntry(KeySource& keys, Clock& clock, Endpoint& endpoint, LevelSink& sink);

}  // namespace volknob
