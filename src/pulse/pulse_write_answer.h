// The sound server's answer to one write, for libpulse's success callback:
// taken, or not, and then whether the object is gone (PA_ERR_NOENTITY) or
// is there and refused it (PulseAudio answers PA_ERR_BADSTATE to a volume
// write to a filter's stream, whose volume is its sink's).
#pragma once

#include <pulse/context.h>
#include <pulse/def.h>

#include "pulse/pulse_client.h"

namespace volknob {

struct PulseWriteAnswer {
  const PulseLibrary* pulse = nullptr;
  bool taken = false;
  bool refused = false;
};

// libpulse's callback, with a PulseWriteAnswer as userdata. Any thread, the
// connection's own.
inline void OnWriteAnswered(pa_context* context, int success, void* userdata) {
  auto* answer = static_cast<PulseWriteAnswer*>(userdata);
  answer->taken = success != 0;
  answer->refused = success == 0 && answer->pulse->context_errno(context) != PA_ERR_NOENTITY;
}

}  // namespace volknob
