// The default playback device over libpulse: the server's default sink, on
// PulseAudio or on PipeWire's pulse server.
//
// Each calling thread keeps one connection, so an operation costs one or two
// round trips instead of a fresh handshake. Every operation still looks the
// default sink up afresh, and a connection that died since its last use is
// replaced transparently. Every wait has a deadline, so a hung server makes an
// operation fail instead of blocking its thread.
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/volume.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "endpoint/endpoint.h"

namespace volknob {
namespace {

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
  PulseConnection() = default;
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection() { Close(); }

  enum class Lookup { Found, NoSink, ConnectionLost };

  // Looks up the default sink. `reused` tells whether a kept connection served,
  // which is the case worth one retry on a fresh connection.
  Lookup QueryDefaultSink(SinkState* sink, bool* reused, SteadyClock::time_point deadline) {
    if (!Connect(deadline, reused)) return Lookup::ConnectionLost;
    pa_operation* operation =
        pa_context_get_sink_info_by_name(context_, kDefaultSink, OnSinkInfo, sink);
    if (Await(operation, deadline)) return sink->found ? Lookup::Found : Lookup::NoSink;
    // A dead context cancels its requests; a live one answered "no such sink".
    return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY
               ? Lookup::NoSink
               : Lookup::ConnectionLost;
  }

  void SetSinkVolume(uint32_t index, const pa_cvolume& volume) {
    if (context_ == nullptr) return;
    Await(pa_context_set_sink_volume_by_index(context_, index, &volume, nullptr, nullptr),
          SteadyClock::now() + kRequestTimeout);
  }

  void SetSinkMute(uint32_t index, int muted) {
    if (context_ == nullptr) return;
    Await(pa_context_set_sink_mute_by_index(context_, index, muted, nullptr, nullptr),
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
      while (pa_mainloop_iterate(loop_, 0, nullptr) > 0) {
      }
      if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
        *reused = true;
        return true;
      }
      Close();
    }
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return false;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "volknob");
    if (context_ == nullptr || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      Close();
      return false;
    }
    const bool settled = RunUntil(
        [this] {
          const pa_context_state_t state = pa_context_get_state(context_);
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        deadline);
    if (settled && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
    Close();
    return false;
  }

  // Waits for a request to finish. A server that misses the deadline counts
  // as gone: the connection is dropped so that no late reply finds it.
  bool Await(pa_operation* operation, SteadyClock::time_point deadline) {
    if (operation == nullptr) return false;
    const bool settled =
        RunUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline);
    if (!settled) pa_operation_cancel(operation);
    const bool done = settled && pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    if (!settled) Close();
    return done;
  }

  template <typename Done>
  bool RunUntil(Done done, SteadyClock::time_point deadline) {
    while (!done()) {
      const auto remaining =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
      if (remaining.count() <= 0) return false;
      if (pa_mainloop_prepare(loop_, static_cast<int>(remaining.count())) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  void Close() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    if (loop_ != nullptr) {
      pa_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// One per thread that touches the device; closed when that thread ends.
thread_local PulseConnection threadConnection;

// The sink as it stood when the operation opened it. Writes go to that sink
// and update the snapshot, so a read after a write sees the new state.
class PulseSinkVolume final : public EndpointVolume {
 public:
  PulseSinkVolume(PulseConnection& connection, const SinkState& sink) : connection_(connection), sink_(sink) {}

  void GetMasterVolumeLevelScalar(float* level) override {
    const double scalar = static_cast<double>(pa_cvolume_max(&sink_.volume)) / PA_VOLUME_NORM;
    *level = static_cast<float>(std::clamp(scalar, 0.0, 1.0));
  }

  void SetMasterVolumeLevelScalar(float level) override {
    // Round up to the server's 1/65536 grid, so that the level reads back as
    // at least what was written and every whole percent survives the trip.
    const double clamped = std::clamp(static_cast<double>(level), 0.0, 1.0);
    const auto target = static_cast<pa_volume_t>(std::ceil(clamped * PA_VOLUME_NORM));
    // Scaling the channels keeps the balance; a mono write would not on PipeWire.
    pa_cvolume_scale(&sink_.volume, target);
    connection_.SetSinkVolume(sink_.index, sink_.volume);
  }

  void GetMute(int32_t* muted) override { *muted = sink_.muted; }

  void SetMute(int32_t muted) override {
    sink_.muted = muted != 0;
    connection_.SetSinkMute(sink_.index, sink_.muted);
  }

  void Release() override { delete this; }

 private:
  PulseConnection& connection_;
  SinkState sink_;
};

class PulseEndpoint final : public Endpoint {
 public:
  EndpointVolumeHandle OpenEndpointVolume() override {
    const auto deadline = SteadyClock::now() + kRequestTimeout;
    PulseConnection& connection = threadConnection;
    // A second attempt only follows a kept connection that turned out dead.
    for (int attempt = 0; attempt < 2; ++attempt) {
      SinkState sink;
      bool reused = false;
      switch (connection.QueryDefaultSink(&sink, &reused, deadline)) {
        case PulseConnection::Lookup::Found:
          return EndpointVolumeHandle(new PulseSinkVolume(connection, sink));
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
