#include "listener/volume_step.h"

#include "common/level.h"

namespace volknob {

std::atomic<float> volumeStep{PercentToLevel(1)};
static_assert(std::atomic<float>::is_always_lock_free, "the step must move as one 32-bit value");

}  // namespace volknob
