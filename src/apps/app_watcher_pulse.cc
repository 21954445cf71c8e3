// Application changes over libpulse, on a subscription (pulse_subscription.h)
// to sink input, client and sink events. The watcher keeps every sink input
// and client as the server last described it, and the streams they make in
// an AppTracker, which reports an entry only when it really changed. A sink
// input's event asks for its state; a client's for its properties, after
// which its streams are described again (an application that renames
// itself); a sink's only for its name, which the entries' devices are. While
// a request for one is in flight, further events for it only mark it for
// one more request, so a burst of changes costs a few requests and the last
// state always arrives.
//
// After the server comes back every entry is reported again.
#include <map>
#include <string>

#include "apps/app_streams.h"
#include "apps/app_watcher.h"
#include "pulse/pulse_app_info.h"
#include "pulse/pulse_client.h"
#include "pulse/pulse_requests.h"
#include "pulse/pulse_subscription.h"

namespace volknob {
namespace {

using Kind = AppChange::Kind;

enum class Facility { Input, Client, Sink };

class PulseAppWatcher final : public AppWatcher, private PulseSubscriber {
  using Request = PulseRequests<PulseAppWatcher, Facility>::Request;

 public:
  // `pulse` is null where libpulse is missing.
  PulseAppWatcher(const PulseLibrary* pulse, AppChangeSink& sink)
      : sink_(sink),
        subscription_(pulse,
                      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                          PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SINK),
                      "volknob app watcher", *this) {}

  // Any thread but the watcher's.
  ~PulseAppWatcher() override { subscription_.Stop(); }

  // Returns once the watcher is subscribed and knows every stream, so that a
  // change made right after is reported; or once the server turned out
  // missing; or after a bound, for a server that does not answer.
  bool Start() { return subscription_.Start(); }

 private:
  const PulseLibrary& pulse() const { return subscription_.pulse(); }
  pa_context* context() const { return subscription_.context(); }
  void Unref(pa_operation* operation) const { subscription_.Unref(operation); }

  // Watcher thread, from here on: the subscription's calls, libpulse's
  // callbacks and what they call.

  // The sinks and clients come first, so the streams that follow find theirs.
  void OnConnected(bool reconnected) override {
    reconnected_ = reconnected;
    Unref(pulse().context_get_sink_info_list(context(), OnSinkListed, this));
    Unref(pulse().context_get_client_info_list(context(), OnClientListed, this));
    Unref(pulse().context_get_sink_input_info_list(context(), OnInputListed, this));
  }

  // Requests cut off with the connection never answer.
  void OnDisconnected() override { requests_.Disconnected(); }

  void OnServerLost() override {
    tracker_.Clear();
    inputs_.clear();
    clients_.clear();
    sinks_.clear();
    requests_.ServerLost();
    sink_.OnChange({Kind::ServerLost, {}});
  }

  void OnEvent(pa_subscription_event_type_t event, uint32_t index) override {
    const unsigned type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    Facility facility = Facility::Input;
    switch (event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        break;
      case PA_SUBSCRIPTION_EVENT_CLIENT:
        facility = Facility::Client;
        break;
      case PA_SUBSCRIPTION_EVENT_SINK:
        facility = Facility::Sink;
        // A sink's name never changes; its volume is not an application's.
        if (type == PA_SUBSCRIPTION_EVENT_CHANGE) return;
        break;
      default:
        return;
    }
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      Removed(facility, index);
    } else {
      Refresh(facility, index);
    }
  }

  void Refresh(Facility facility, uint32_t index) {
    Request* request = requests_.Begin(this, facility, index);
    if (request == nullptr) return;
    pa_operation* operation = nullptr;
    switch (facility) {
      case Facility::Input:
        operation = pulse().context_get_sink_input_info(
            context(), index, OnAnswer<pa_sink_input_info, &PulseAppWatcher::InputArrived>, request);
        break;
      case Facility::Client:
        operation = pulse().context_get_client_info(context(), index,
                                                    OnAnswer<pa_client_info, &PulseAppWatcher::ClientArrived>, request);
        break;
      case Facility::Sink:
        operation = pulse().context_get_sink_info_by_index(
            context(), index, OnAnswer<pa_sink_info, &PulseAppWatcher::SinkArrived>, request);
        break;
    }
    if (operation == nullptr) {
      Answered(*request);
      return;
    }
    Unref(operation);
  }

  void Removed(Facility facility, uint32_t index) {
    requests_.Removed(facility, index);
    switch (facility) {
      case Facility::Input:
        inputs_.erase(index);
        tracker_.Drop(std::to_string(index), &sink_);
        break;
      case Facility::Client:
        clients_.erase(index);
        break;
      case Facility::Sink:
        sinks_.erase(index);
        break;
    }
  }

  // The request is over (answered, or the object is gone, whose removal
  // event follows): ask again if it changed meanwhile.
  void Answered(const Request& request) {
    const uint32_t index = request.index;
    const Facility facility = request.facility;
    if (requests_.End(request)) Refresh(facility, index);
  }

  // The first listing of a watcher only records; after a reconnection every
  // entry is reported again.
  AppChangeSink* ReportTo(bool initial) { return initial && !reconnected_ ? nullptr : &sink_; }

  // A stream that plays on no sink known yet is no entry's until it does.
  void Describe(const PulseSinkInput& input, AppChangeSink* report) {
    const auto sink = sinks_.find(input.sink);
    const std::string sinkName = sink != sinks_.end() ? sink->second : std::string();
    if (!PlaysOnSink(input, sinkName)) {
      tracker_.Drop(std::to_string(input.index), report);
      return;
    }
    tracker_.Put(StreamOf(pulse(), input, OwnerOf(input, clients_), sinkName), report);
  }

  // Describes again the streams that `belongs` picks, with what is known now.
  template <typename Belongs>
  void DescribeAgain(Belongs belongs) {
    for (const auto& [index, input] : inputs_) {
      if (belongs(input)) Describe(input, &sink_);
    }
  }

  void InputArrived(const pa_sink_input_info& info, bool initial) {
    const PulseSinkInput& input = inputs_[info.index] = SinkInputOf(pulse(), info);
    Describe(input, ReportTo(initial));
  }

  // A client's change may be its name (an application that renames itself),
  // which its streams' entries follow.
  void ClientArrived(const pa_client_info& info, bool initial) {
    const PulseClient& client = clients_[info.index] = ClientOf(pulse(), info);
    if (!initial) DescribeAgain([&client](const PulseSinkInput& input) { return OwnedBy(input, client); });
  }

  void SinkArrived(const pa_sink_info& info, bool initial) {
    sinks_[info.index] = info.name != nullptr ? info.name : "";
    if (!initial) DescribeAgain([&info](const PulseSinkInput& input) { return input.sink == info.index; });
  }

  // The answer to a request: `Arrived` takes each object it names.
  template <typename Info, void (PulseAppWatcher::*Arrived)(const Info&, bool)>
  static void OnAnswer(pa_context*, const Info* info, int, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    PulseAppWatcher* self = request->self;
    if (info == nullptr) {
      self->Answered(*request);
      return;
    }
    (self->*Arrived)(*info, false);
  }

  // The first answer after a reconnection tells that the server is back.
  static void OnSinkListed(pa_context*, const pa_sink_info* info, int, void* userdata) {
    auto* self = static_cast<PulseAppWatcher*>(userdata);
    if (info != nullptr) {
      self->SinkArrived(*info, true);
    } else if (self->reconnected_) {
      self->sink_.OnChange({Kind::ServerBack, {}});
    }
  }

  static void OnClientListed(pa_context*, const pa_client_info* info, int, void* userdata) {
    auto* self = static_cast<PulseAppWatcher*>(userdata);
    if (info != nullptr) self->ClientArrived(*info, true);
  }

  // The last of the requests made when the connection became ready: at its
  // end the subscription is in and every stream known.
  static void OnInputListed(pa_context*, const pa_sink_input_info* info, int, void* userdata) {
    auto* self = static_cast<PulseAppWatcher*>(userdata);
    if (info == nullptr) {
      self->subscription_.Settle();
    } else {
      self->InputArrived(*info, true);
    }
  }

  AppChangeSink& sink_;

  // Watcher thread only.
  AppTracker tracker_;
  std::map<uint32_t, PulseSinkInput> inputs_;
  std::map<uint32_t, PulseClient> clients_;
  std::map<uint32_t, std::string> sinks_;  // name by index
  PulseRequests<PulseAppWatcher, Facility> requests_;
  bool reconnected_ = false;
  PulseSubscription subscription_;
};

}  // namespace

std::unique_ptr<AppWatcher> AppWatcher::Start(AppChangeSink& sink) {
  auto watcher = std::make_unique<PulseAppWatcher>(Pulse(), sink);
  if (!watcher->Start()) return nullptr;
  return watcher;
}

}  // namespace volknob
