// The default playback device over libpulse: the server's default sink, on
// PulseAudio or on PipeWire's pulse server.
//
// Operations go through the calling thread's kept connection, so one costs
// one or two round trips instead of a fresh handshake. Every operation still
// looks the default sink up afresh, and a connection that died since its
// last use is replaced transparently.
#include "endpoint/endpoint.h"
#include "endpoint/pulse_client.h"
#include "endpoint/sink_volume_grid.h"

namespace volknob {
namespace {

// The server's name for whichever sink is the default when it reads the request.
constexpr char kDefaultSink[] = "@DEFAULT_SINK@";

struct SinkState {
  bool found = false;
  uint32_t index = 0;
  pa_cvolume volume{};
  int muted = 0;
};

void OnSinkInfo(pa_context*, const pa_sink_info* info, int, void* userdata) {
  if (info == nullptr) return;  // end of list, or an error such as "no such entity"
  auto* sink = static_cast<SinkState*>(userdata);
  sink->found = true;
  sink->index = info->index;
  sink->volume = info->volume;
  sink->muted = info->mute;
}

// Looks up the default sink on a ready connection.
PulseOutcome QueryDefaultSink(PulseConnection& connection, SinkState* sink, SteadyClock::time_point deadline) {
  *sink = SinkState();
  pa_operation* operation =
      connection.pulse().context_get_sink_info_by_name(connection.context(), kDefaultSink, OnSinkInfo, sink);
  if (connection.Await(operation, deadline)) return sink->found ? PulseOutcome::Done : PulseOutcome::Refused;
  // A dead context cancels its requests; a live one answered "no such sink".
  return connection.ready() ? PulseOutcome::Refused : PulseOutcome::ConnectionLost;
}

// The sink as it stood when the operation opened it. Writes go to that sink
// and update the snapshot, so a read after a write sees the new state.
class PulseSinkVolume final : public EndpointVolume {
 public:
  PulseSinkVolume(PulseConnection& connection, const SinkState& sink) : connection_(connection), sink_(sink) {}

  bool GetMasterVolumeLevelScalar(float* level) override {
    *level = SinkVolumeToLevel(connection_.pulse().cvolume_max(&sink_.volume));
    return true;
  }

  void SetMasterVolumeLevelScalar(float level) override {
    // Scaling the channels keeps the balance; a mono write would not on PipeWire.
    connection_.pulse().cvolume_scale(&sink_.volume, LevelToSinkVolume(level));
    if (!connection_.ready()) return;
    connection_.Await(connection_.pulse().context_set_sink_volume_by_index(connection_.context(), sink_.index,
                                                                           &sink_.volume, nullptr, nullptr),
                      SteadyClock::now() + kPulseOperationTimeout);
  }

  void GetMute(int32_t* muted) override { *muted = sink_.muted; }

  void SetMute(int32_t muted) override {
    sink_.muted = muted != 0;
    if (!connection_.ready()) return;
    connection_.Await(connection_.pulse().context_set_sink_mute_by_index(connection_.context(), sink_.index,
                                                                         sink_.muted, nullptr, nullptr),
                      SteadyClock::now() + kPulseOperationTimeout);
  }

  void Release() override { delete this; }

 private:
  PulseConnection& connection_;
  SinkState sink_;
};

class PulseEndpoint final : public Endpoint {
 public:
  EndpointVolumeHandle OpenEndpointVolume() override {
    const PulseLibrary* pulse = Pulse();
    if (pulse == nullptr) return {};
    SinkState sink;
    const PulseOutcome outcome =
        RunOnThreadConnection(*pulse, [&sink](PulseConnection& connection, SteadyClock::time_point deadline) {
          return QueryDefaultSink(connection, &sink, deadline);
        });
    if (outcome != PulseOutcome::Done) return {};
    return EndpointVolumeHandle(new PulseSinkVolume(PulseConnection::OfThisThread(*pulse), sink));
  }
};

}  // namespace

Endpoint& Endpoint::System() {
  // Never destroyed: a listener or watcher thread may still use it while
  // the process exits and runs the static destructors.
  static PulseEndpoint* const endpoint = new PulseEndpoint();
  return *endpoint;
}

}  // namespace volknob
