#include "endpoint/pulse_client.h"

#include <iterator>

#include "common/shared_library.h"

namespace volknob {

const PulseLibrary* Pulse() {
  static PulseLibrary library;
  static const bool loaded = [] {
#define VOLKNOB_SLOT(name) {"pa_" #name, reinterpret_cast<void**>(&library.name)},
    const LibraryFunction functions[] = {VOLKNOB_PULSE_FUNCTIONS(VOLKNOB_SLOT)};
#undef VOLKNOB_SLOT
    return LoadLibraryFunctions("libpulse.so.0", functions, std::size(functions));
  }();
  return loaded ? &library : nullptr;
}

PulseConnection& PulseConnection::OfThisThread(const PulseLibrary& pulse) {
  thread_local PulseConnection connection(pulse);
  return connection;
}

bool PulseConnection::Connect(SteadyClock::time_point deadline, bool* reused) {
  *reused = false;
  if (context_ != nullptr) {
    // Let the loop notice a hang-up that arrived since the last operation.
    while (pulse_.mainloop_iterate(loop_, 0, nullptr) > 0) {
    }
    if (ready()) {
      *reused = true;
      return true;
    }
    Close();
  }
  loop_ = pulse_.mainloop_new();
  if (loop_ == nullptr) return false;
  context_ = pulse_.context_new(pulse_.mainloop_get_api(loop_), "volknob");
  if (context_ == nullptr || pulse_.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    Close();
    return false;
  }
  const bool settled = RunUntil(
      [this] {
        const pa_context_state_t state = pulse_.context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      deadline);
  if (settled && ready()) {
    everConnected_ = true;
    return true;
  }
  Close();
  return false;
}

bool PulseConnection::Await(pa_operation* operation, SteadyClock::time_point deadline) {
  if (operation == nullptr) return false;
  const bool settled =
      RunUntil([this, operation] { return pulse_.operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline);
  if (!settled) pulse_.operation_cancel(operation);
  const bool done = settled && pulse_.operation_get_state(operation) == PA_OPERATION_DONE;
  pulse_.operation_unref(operation);
  if (!settled) Close();
  return done;
}

bool PulseConnection::ready() const {
  return context_ != nullptr && pulse_.context_get_state(context_) == PA_CONTEXT_READY;
}

template <typename Done>
bool PulseConnection::RunUntil(Done done, SteadyClock::time_point deadline) {
  while (!done()) {
    const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
    if (remaining.count() <= 0) return false;
    if (pulse_.mainloop_prepare(loop_, static_cast<int>(remaining.count())) < 0) return false;
    if (pulse_.mainloop_poll(loop_) < 0) return false;
    if (pulse_.mainloop_dispatch(loop_) < 0) return false;
  }
  return true;
}

void PulseConnection::Close() {
  if (context_ != nullptr) {
    pulse_.context_disconnect(context_);
    pulse_.context_unref(context_);
    context_ = nullptr;
  }
  if (loop_ != nullptr) {
    pulse_.mainloop_free(loop_);
    loop_ = nullptr;
  }
}

}  // namespace volknob
