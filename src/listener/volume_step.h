// The step of the volume-up and volume-down keys, as a fraction of full scale.
#pragma once

#include <atomic>

namespace volknob {

// Written on the JavaScript thread, read by the listener thread at each press.
// Nothing else is published through it, so relaxed access is enough.
extern std::atomic<float> volumeStep;

}  // namespace volknob
