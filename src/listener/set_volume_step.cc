#include "common/arguments.h"
#include "common/level.h"
#include "listener/listener.h"
#include "listener/volume_step.h"

namespace volknob {

Napi::Value SetVolumeStep(const Napi::CallbackInfo& info) {
  const int32_t percent = ReadInt32Argument(info, 10, "Argument should be: 0 - 10");
  volumeStep.store(PercentToLevel(percent), std::memory_order_relaxed);
  return info.Env().Undefined();
}

}  // namespace volknob
