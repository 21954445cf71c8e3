// The default playback device over libpulse: the server's default sink, on
// PulseAudio or on PipeWire's pulse server.
//
// Each calling thread keeps one connection, so an operation costs one or two
// round trips instead of a fresh handshake. Every operation still looks the
// default sink up afresh, and a connection that died since its last use is
// replaced transparently. Every wait has a deadline, so a hung server makes an
// operation fail instead of blocking its thread.
//
// libpulse is loaded when first needed, so the module loads, and reports no
// device, on machines that lack it.
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/volume.h>

#include <chrono>
#include <iterator>

#include "addon/shared_library.h"
#include "endpoint/endpoint.h"
#include "endpoint/sink_volume_grid.h"

namespace volknob {
namespace {

// Every libpulse function the endpoint calls.
// clang-format off
#define VOLKNOB_PULSE_FUNCTIONS(X) \
  X(mainloop_new) X(mainloop_free) X(mainloop_get_api) X(mainloop_prepare) X(mainloop_poll) \
  X(mainloop_dispatch) X(mainloop_iterate) X(context_new) X(context_connect) \
  X(context_disconnect) X(context_unref) X(context_get_state) \
  X(context_get_sink_info_by_name) X(context_set_sink_volume_by_index) \
  X(context_set_sink_mute_by_index) X(operation_get_state) X(operation_cancel) \
  X(operation_unref) X(cvolume_max) X(cvolume_scale)
// clang-format on

struct PulseLibrary {
// The argument is a name, not an expression, so it takes no parentheses.
#define VOLKNOB_DECLARE(name) decltype(&::pa_##name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  VOLKNOB_PULSE_FUNCTIONS(VOLKNOB_DECLARE)
#undef VOLKNOB_DECLARE
};

// The loaded library, or null where it is missing. Loaded once, kept for the
// life of the process; safe to call from several threads at once.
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

using SteadyClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kRequestTimeout{400};

// The server's name for whichever sink is the default when it reads the request.
constexpr char kDefaultSink[] = "@DEFAULT_SINK@";

struct SinkState {
  bool found = false;
  uint32_t index = 0;
  pa_cvolume volume{};
  int muted = 0;
};

class PulseConnection {
 public:
  explicit PulseConnection(const PulseLibrary& pulse) : pulse_(pulse) {}
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection() { Close(); }

  enum class Lookup { Found, NoSink, ConnectionLost };

  // Looks up the default sink. `reused` tells whether a kept connection served,
  // which is the case worth one retry on a fresh connection.
  Lookup QueryDefaultSink(SinkState* sink, bool* reused, SteadyClock::time_point deadline) {
    if (!Connect(deadline, reused)) return Lookup::ConnectionLost;
    pa_operation* operation = pulse_.context_get_sink_info_by_name(context_, kDefaultSink, OnSinkInfo, sink);
    if (Await(operation, deadline)) return sink->found ? Lookup::Found : Lookup::NoSink;
    // A dead context cancels its requests; a live one answered "no such sink".
    return context_ != nullptr && pulse_.context_get_state(context_) == PA_CONTEXT_READY ? Lookup::NoSink
                                                                                         : Lookup::ConnectionLost;
  }

  void SetSinkVolume(uint32_t index, const pa_cvolume& volume) {
    if (context_ == nullptr) return;
    Await(pulse_.context_set_sink_volume_by_index(context_, index, &volume, nullptr, nullptr),
          SteadyClock::now() + kRequestTimeout);
  }

  void SetSinkMute(uint32_t index, int muted) {
    if (context_ == nullptr) return;
    Await(pulse_.context_set_sink_mute_by_index(context_, index, muted, nullptr, nullptr),
          SteadyClock::now() + kRequestTimeout);
  }

 private:
  static void OnSinkInfo(pa_context*, const pa_sink_info* info, int, void* userdata) {
    if (info == nullptr) return;  // end of list, or an error such as "no such entity"
    auto* sink = static_cast<SinkState*>(userdata);
    sink->found = true;
    sink->index = info->index;
    sink->volume = info->volume;
    sink->muted = info->mute;
  }

  // Makes context_ a ready connection, reusing the kept one while it lives.
  bool Connect(SteadyClock::time_point deadline, bool* reused) {
    *reused = false;
    if (context_ != nullptr) {
      // Let the loop notice a hang-up that arrived since the last operation.
      while (pulse_.mainloop_iterate(loop_, 0, nullptr) > 0) {
      }
      if (pulse_.context_get_state(context_) == PA_CONTEXT_READY) {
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
    if (settled && pulse_.context_get_state(context_) == PA_CONTEXT_READY) return true;
    Close();
    return false;
  }

  // Waits for a request to finish. A server that misses the deadline counts
  // as gone: the connection is dropped so that no late reply finds it.
  bool Await(pa_operation* operation, SteadyClock::time_point deadline) {
    if (operation == nullptr) return false;
    const bool settled =
        RunUntil([this, operation] { return pulse_.operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline);
    if (!settled) pulse_.operation_cancel(operation);
    const bool done = settled && pulse_.operation_get_state(operation) == PA_OPERATION_DONE;
    pulse_.operation_unref(operation);
    if (!settled) Close();
    return done;
  }

  template <typename Done>
  bool RunUntil(Done done, SteadyClock::time_point deadline) {
    while (!done()) {
      const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
      if (remaining.count() <= 0) return false;
      if (pulse_.mainloop_prepare(loop_, static_cast<int>(remaining.count())) < 0) return false;
      if (pulse_.mainloop_poll(loop_) < 0) return false;
      if (pulse_.mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  void Close() {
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

  const PulseLibrary& pulse_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// The sink as it stood when the operation opened it. Writes go to that sink
// and update the snapshot, so a read after a write sees the new state.
class PulseSinkVolume final : public EndpointVolume {
 public:
  PulseSinkVolume(const PulseLibrary& pulse, PulseConnection& connection, const SinkState& sink)
      : pulse_(pulse), connection_(connection), sink_(sink) {}

  bool GetMasterVolumeLevelScalar(float* level) override {
    *level = SinkVolumeToLevel(pulse_.cvolume_max(&sink_.volume));
    return true;
  }

  void SetMasterVolumeLevelScalar(float level) override {
    const pa_volume_t target = LevelToSinkVolume(level);
    // Scaling the channels keeps the balance; a mono write would not on PipeWire.
    pulse_.cvolume_scale(&sink_.volume, target);
    connection_.SetSinkVolume(sink_.index, sink_.volume);
  }

  void GetMute(int32_t* muted) override { *muted = sink_.muted; }

  void SetMute(int32_t muted) override {
    sink_.muted = muted != 0;
    connection_.SetSinkMute(sink_.index, sink_.muted);
  }

  void Release() override { delete this; }

 private:
  const PulseLibrary& pulse_;
  PulseConnection& connection_;
  SinkState sink_;
};

class PulseEndpoint final : public Endpoint {
 public:
  EndpointVolumeHandle OpenEndpointVolume() override {
    const PulseLibrary* pulse = Pulse();
    if (pulse == nullptr) return {};
    // One per thread that touches the device; closed when that thread ends.
    thread_local PulseConnection connection(*pulse);
    const auto deadline = SteadyClock::now() + kRequestTimeout;
    // A second attempt only follows a kept connection that turned out dead.
    for (int attempt = 0; attempt < 2; ++attempt) {
      SinkState sink;
      bool reused = false;
      switch (connection.QueryDefaultSink(&sink, &reused, deadline)) {
        case PulseConnection::Lookup::Found:
          return EndpointVolumeHandle(new PulseSinkVolume(*pulse, connection, sink));
        case PulseConnection::Lookup::NoSink:
          return {};
        case PulseConnection::Lookup::ConnectionLost:
          // A kept connection may have outlived its server; a fresh one decides.
          if (!reused) return {};
          break;
      }
    }
    return {};
  }
};

}  // namespace

Endpoint& Endpoint::System() {
  static PulseEndpoint endpoint;
  return endpoint;
}

}  // namespace volknob
