// The applications of the sound server over libpulse: its sink inputs,
// described with their clients and grouped into one entry per application
// per sink.
//
// Each thread keeps what its connection last learned of the sink inputs,
// clients and sinks, and hears the server's events for them on that
// connection, so it knows what may have changed since: a new stream (which
// may be any application's) or a new sink calls for a listing again; a
// changed stream or client for a read of that one alone. Events and
// answers come in the order the server sent them, so a read answered after
// an event shows what the event told of.
// - A write to an entry confirms first what changed since (one batch of
//   reads by index), and reads each stream it wrote along with the write,
//   so the next write knows it as the server has it then: one round trip
//   when nothing else changed. It lists afresh when the streams that carry
//   the id may have changed.
// - list() lists the sink inputs and clients; the sinks' names are kept.
// - A read lists afresh, after the catch-up that makes it see this
//   process's own writes.
#include <pulse/def.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apps/app_directory.h"
#include "apps/app_streams.h"
#include "common/kept_forever.h"
#include "pulse/pulse_app_info.h"
#include "pulse/pulse_client.h"
#include "pulse/pulse_write_answer.h"
#include "pulse/sink_volume_grid.h"

namespace volknob {
namespace {

// One stream with what a write to it needs.
struct Found {
  AppStream stream;
  uint32_t index;
  pa_cvolume volume;
};

// A read is never older than a write of this process acknowledged before it.
PulseOutcome CatchUp(PulseConnection& connection, SteadyClock::time_point deadline) {
  const PulseOutcome learned = connection.LearnServer(deadline);
  return learned == PulseOutcome::Done ? connection.CatchUpWithWrites(deadline) : learned;
}

// More changed streams and clients than this are listed rather than read one by one.
constexpr size_t kMostReadsByIndex = 16;

// What the calling thread's connection knows of the sink inputs, clients
// and sinks, kept current by its events. Its own thread only.
class KnownStreams final : public PulseEventListener {
 public:
  // Made after the connection, so it goes before it when the thread ends.
  static KnownStreams& OfThisThread(const PulseLibrary& pulse) {
    thread_local KnownStreams known(PulseConnection::OfThisThread(pulse));
    return known;
  }
  KnownStreams(const KnownStreams&) = delete;
  KnownStreams& operator=(const KnownStreams&) = delete;
  ~KnownStreams() { connection_.Unlisten(this); }

  // Lists the sink inputs and clients afresh, and the sinks unless their
  // names are known.
  PulseOutcome List(SteadyClock::time_point deadline) {
    Follow();
    if (CatchUp(connection_, deadline) != PulseOutcome::Done) return PulseOutcome::ConnectionLost;
    const PulseLibrary& pulse = connection_.pulse();
    pa_context* context = connection_.context();
    Answer inputs{this, {}, {}, {}};
    Answer clients{this, {}, {}, {}};
    Answer sinks{this, {}, {}, {}};
    std::vector<pa_operation*> lists{pulse.context_get_sink_input_info_list(context, OnInputListed, &inputs),
                                     pulse.context_get_client_info_list(context, OnClientListed, &clients)};
    if (!SinksKnown()) lists.push_back(pulse.context_get_sink_info_list(context, OnSinkListed, &sinks));
    bool all = true;
    // After a lost or stalled connection the rest are only given back.
    for (pa_operation* list : lists) all = connection_.Await(list, deadline) && all;
    return all ? PulseOutcome::Done : PulseOutcome::ConnectionLost;
  }

  // Makes sure that what is kept of the streams and clients is as the
  // server has them now, reading those that changed, or listing again.
  PulseOutcome Confirm(SteadyClock::time_point deadline) {
    connection_.TakeWhatCame();
    if (!Current() || changedInputs_.size() + changedClients_.size() > kMostReadsByIndex) return List(deadline);
    if (changedInputs_.empty() && changedClients_.empty()) return PulseOutcome::Done;
    const PulseLibrary& pulse = connection_.pulse();
    pa_context* context = connection_.context();
    std::vector<pa_operation*> reads;
    for (const uint32_t index : changedInputs_) {
      reads.push_back(pulse.context_get_sink_input_info(context, index, OnInputRead, this));
    }
    for (const uint32_t index : changedClients_) {
      reads.push_back(pulse.context_get_client_info(context, index, OnClientRead, this));
    }
    for (pa_operation* read : reads) connection_.Await(read, deadline);
    if (!connection_.ready()) return PulseOutcome::ConnectionLost;
    // What changed while these were out is listed.
    if (!Current() || !changedInputs_.empty() || !changedClients_.empty()) return List(deadline);
    return PulseOutcome::Done;
  }

  // The streams as entries take them, in the server's order.
  std::vector<Found> Streams() {
    Describe();
    std::vector<Found> found;
    for (const Described& each : described_) {
      if (each.plays) found.push_back(each.found);
    }
    return found;
  }

  // The streams of the entry `id`.
  std::vector<Found> Members(const std::string& id) {
    Describe();
    std::vector<Found> members;
    for (const Described& each : described_) {
      if (each.plays && each.id == id) members.push_back(each.found);
    }
    return members;
  }

  // A read of the stream sent after a write to it, which keeps what is
  // known of it as the server has it after the write. The server tells of
  // a write that changes the stream with an event, which may come after
  // the read's answer: that one event, if it comes before EndWrites, is
  // the write's echo, not a change.
  pa_operation* ReadAfterWrite(uint32_t index, bool changesIt) {
    if (changesIt) echoDue_.insert(index);
    return connection_.pulse().context_get_sink_input_info(connection_.context(), index, OnInputRead, this);
  }

  // What a write that the server took set: PipeWire's answer to the read
  // after it may not show it yet.
  void Took(uint32_t index, const pa_cvolume& volume, bool muted) {
    PulseSinkInput* kept = Find(index);
    if (kept == nullptr) return;
    kept->volume = volume;
    kept->muted = muted;
    if (!describedStale_) described_[kept - inputs_.data()] = DescriptionOf(*kept);
  }

  // Hears no more events, and forgets what it kept; the request to the
  // server goes out before this returns.
  void Forget() {
    connection_.Unlisten(this);
    followed_ = 0;
    connection_.TakeWhatCame();
  }

  // After the writes' answers: an echo that has not come by now counts as
  // a change when it comes.
  void EndWrites() {
    connection_.TakeWhatCame();
    echoDue_.clear();
  }

  void OnServerEvent(pa_subscription_event_type_t event, uint32_t index) override {
    const unsigned facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      // A new stream may be any application's.
      if (type == PA_SUBSCRIPTION_EVENT_NEW) inputsKnown_ = false;
      if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        if (const PulseSinkInput* gone = Find(index)) {
          const auto at = gone - inputs_.data();
          inputs_.erase(inputs_.begin() + at);
          if (!describedStale_) described_.erase(described_.begin() + at);
        }
        changedInputs_.erase(index);
        echoDue_.erase(index);
      }
      if (type == PA_SUBSCRIPTION_EVENT_CHANGE && echoDue_.erase(index) == 0 && Find(index) != nullptr) {
        changedInputs_.insert(index);
      }
    } else if (facility == PA_SUBSCRIPTION_EVENT_CLIENT) {
      // A new client may own a stream whose client was not known (PipeWire
      // names some streams' clients only by their own id).
      if (type == PA_SUBSCRIPTION_EVENT_NEW && AnyWithoutOwner()) inputsKnown_ = false;
      if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        clients_.erase(index);
        changedClients_.erase(index);
        describedStale_ = true;
      }
      if (type == PA_SUBSCRIPTION_EVENT_CHANGE && clients_.count(index) != 0) changedClients_.insert(index);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
      // A sink keeps its name while it exists.
      if (type == PA_SUBSCRIPTION_EVENT_NEW) sinksKnown_ = false;
      if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        sinks_.erase(index);
        describedStale_ = true;
      }
    }
  }

 private:
  explicit KnownStreams(PulseConnection& connection) : connection_(connection) {}

  // One listing's answer, gathered until its end.
  struct Answer {
    KnownStreams* self;
    std::vector<PulseSinkInput> inputs;
    std::map<uint32_t, PulseClient> clients;
    std::map<uint32_t, std::string> sinks;
  };

  // Whether all that is kept belongs to the current connection, and no
  // stream or sink came since it was listed.
  bool Current() const { return subscribed_ && followed_ == connection_.generation() && inputsKnown_ && sinksKnown_; }
  bool SinksKnown() const { return subscribed_ && followed_ == connection_.generation() && sinksKnown_; }

  // Hears the events of a connection that is new since the last call,
  // before anything is asked of it: every change after an answer is heard.
  void Follow() {
    if (followed_ == connection_.generation()) return;
    followed_ = connection_.generation();
    subscribed_ = false;
    inputsKnown_ = false;
    sinksKnown_ = false;
    inputs_.clear();
    describedStale_ = true;
    clients_.clear();
    sinks_.clear();
    changedInputs_.clear();
    changedClients_.clear();
    echoDue_.clear();
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                          PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SINK);
    if (pa_operation* operation = connection_.Listen(this, mask, OnSubscribed, this)) {
      connection_.pulse().operation_unref(operation);
    }
  }

  // How each kept stream makes its entry, in the same order, made again
  // after a change of the clients or sinks.
  struct Described {
    bool plays;
    Found found;
    std::string id;
  };

  Described DescriptionOf(const PulseSinkInput& input) const {
    const auto sink = sinks_.find(input.sink);
    const std::string sinkName = sink != sinks_.end() ? sink->second : std::string();
    Described described{PlaysOnSink(input, sinkName), {}, {}};
    if (!described.plays) return described;
    described.found = {StreamOf(connection_.pulse(), input, OwnerOf(input, clients_), sinkName), input.index,
                       input.volume};
    described.id = AppEntryId(described.found.stream);
    return described;
  }

  void Describe() {
    if (!describedStale_) return;
    described_.clear();
    described_.reserve(inputs_.size());
    for (const PulseSinkInput& input : inputs_) described_.push_back(DescriptionOf(input));
    describedStale_ = false;
  }

  bool AnyWithoutOwner() const {
    return std::any_of(inputs_.begin(), inputs_.end(),
                       [this](const PulseSinkInput& each) { return OwnerOf(each, clients_) == nullptr; });
  }

  PulseSinkInput* Find(uint32_t index) {
    const auto found = std::find_if(inputs_.begin(), inputs_.end(),
                                    [index](const PulseSinkInput& each) { return each.index == index; });
    return found != inputs_.end() ? &*found : nullptr;
  }

  static void OnSubscribed(pa_context*, int success, void* userdata) {
    static_cast<KnownStreams*>(userdata)->subscribed_ = success != 0;
  }

  // A listing is one answer; what it holds replaces what was kept.
  static void OnInputListed(pa_context*, const pa_sink_input_info* info, int, void* userdata) {
    auto* answer = static_cast<Answer*>(userdata);
    KnownStreams& self = *answer->self;
    if (info != nullptr) {
      answer->inputs.push_back(SinkInputOf(self.connection_.pulse(), *info));
      return;
    }
    self.inputs_ = std::move(answer->inputs);
    self.describedStale_ = true;
    self.changedInputs_.clear();
    self.inputsKnown_ = true;
  }

  static void OnClientListed(pa_context*, const pa_client_info* info, int, void* userdata) {
    auto* answer = static_cast<Answer*>(userdata);
    KnownStreams& self = *answer->self;
    if (info != nullptr) {
      answer->clients[info->index] = ClientOf(self.connection_.pulse(), *info);
      return;
    }
    self.clients_ = std::move(answer->clients);
    self.describedStale_ = true;
    self.changedClients_.clear();
  }

  static void OnSinkListed(pa_context*, const pa_sink_info* info, int, void* userdata) {
    auto* answer = static_cast<Answer*>(userdata);
    if (info != nullptr) {
      answer->sinks[info->index] = info->name != nullptr ? info->name : "";
      return;
    }
    answer->self->sinks_ = std::move(answer->sinks);
    answer->self->describedStale_ = true;
    answer->self->sinksKnown_ = true;
  }

  // A stream read by its index: its state now, or, with no answer but the
  // end, gone (it may have gone before its remove event came).
  static void OnInputRead(pa_context*, const pa_sink_input_info* info, int, void* userdata) {
    auto* self = static_cast<KnownStreams*>(userdata);
    if (info == nullptr) return;
    if (PulseSinkInput* kept = self->Find(info->index)) {
      *kept = SinkInputOf(self->connection_.pulse(), *info);
      if (!self->describedStale_) self->described_[kept - self->inputs_.data()] = self->DescriptionOf(*kept);
      self->changedInputs_.erase(info->index);
    }
  }

  static void OnClientRead(pa_context*, const pa_client_info* info, int, void* userdata) {
    auto* self = static_cast<KnownStreams*>(userdata);
    if (info == nullptr) return;
    const auto kept = self->clients_.find(info->index);
    if (kept == self->clients_.end()) return;
    kept->second = ClientOf(self->connection_.pulse(), *info);
    self->describedStale_ = true;
    self->changedClients_.erase(info->index);
  }

  PulseConnection& connection_;
  uint64_t followed_ = 0;     // the connection generation whose events it hears
  bool subscribed_ = false;   // the server took the subscription
  bool inputsKnown_ = false;  // no stream came since the last listing
  bool sinksKnown_ = false;   // no sink came since the sinks were listed
  std::vector<PulseSinkInput> inputs_;
  std::vector<Described> described_;  // of inputs_, unless stale
  bool describedStale_ = true;
  std::map<uint32_t, PulseClient> clients_;
  std::map<uint32_t, std::string> sinks_;  // name by index
  std::set<uint32_t> changedInputs_;       // an event came after their last answer
  std::set<uint32_t> changedClients_;
  std::set<uint32_t> echoDue_;  // written in this call, the write's event not heard yet
};

// Sends one write per stream, made by `write(stream, answer, &changesIt)`, each with a
// read of the stream after it, then waits for them all. Done when the
// server took one at least; else Refused, with *refused telling whether a
// stream that is still there refused it, rather than every stream having
// gone before its write came.
template <typename Write>
PulseOutcome WriteEach(PulseConnection& connection, KnownStreams& known, std::vector<Found>& members, Write write,
                       bool* refused, SteadyClock::time_point deadline) {
  *refused = false;
  std::vector<pa_operation*> writes;
  std::vector<pa_operation*> reads;
  // Each callback writes to its own answer, which keeps its address.
  const std::unique_ptr<PulseWriteAnswer[]> answers(new PulseWriteAnswer[members.size()]());
  writes.reserve(members.size());
  reads.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    answers[i].pulse = &connection.pulse();
    bool changesIt = true;
    writes.push_back(write(members[i], &answers[i], &changesIt));
    reads.push_back(known.ReadAfterWrite(members[i].index, changesIt));
  }
  bool any = false;
  // After a lost or stalled connection the rest are only given back.
  for (size_t i = 0; i < writes.size(); ++i) {
    connection.Await(writes[i], deadline);
    any = any || answers[i].taken;
    *refused = *refused || answers[i].refused;
  }
  for (pa_operation* read : reads) connection.Await(read, deadline);
  if (!connection.ready()) return PulseOutcome::ConnectionLost;
  for (size_t i = 0; i < members.size(); ++i) {
    if (answers[i].taken) known.Took(members[i].index, members[i].volume, members[i].stream.muted);
  }
  known.EndWrites();
  if (any) NoteSinkWritten();
  return any ? PulseOutcome::Done : PulseOutcome::Refused;
}

bool SameVolume(const pa_cvolume& a, const pa_cvolume& b) {
  return a.channels == b.channels && std::equal(a.values, a.values + a.channels, b.values);
}

// A write that found no stream to take it: refused when one that is there said no.
AppDirectory::Status UnlessRefused(AppDirectory::Status status, bool refused) {
  return status == AppDirectory::Status::UnknownApp && refused ? AppDirectory::Status::WriteRefused : status;
}

AppDirectory::Status StatusOf(PulseOutcome outcome) {
  switch (outcome) {
    case PulseOutcome::Done:
      return AppDirectory::Status::Done;
    case PulseOutcome::Refused:
      return AppDirectory::Status::UnknownApp;
    case PulseOutcome::Unanswered:
      return AppDirectory::Status::Unanswered;
    case PulseOutcome::ConnectionLost:
      break;
  }
  return AppDirectory::Status::Unavailable;
}

class PulseAppDirectory final : public AppDirectory {
 public:
  int32_t HighestPercent() const override { return kHighestBoostPercent; }

  Status List(std::vector<AppState>* apps) override {
    const PulseLibrary* pulse = Pulse();
    if (pulse == nullptr) return Status::Unavailable;
    std::vector<Found> found;
    const PulseOutcome outcome = RunOnThreadConnection(*pulse, [&](PulseConnection&, SteadyClock::time_point deadline) {
      KnownStreams& known = KnownStreams::OfThisThread(*pulse);
      const PulseOutcome listed = known.List(deadline);
      if (listed == PulseOutcome::Done) found = known.Streams();
      return listed;
    });
    if (outcome != PulseOutcome::Done) return StatusOf(outcome);
    *apps = GroupIntoApps(StreamsOf(found));
    return Status::Done;
  }

  Status Read(const std::string& id, AppState* state) override {
    const PulseLibrary* pulse = Pulse();
    if (pulse == nullptr) return Status::Unavailable;
    std::vector<Found> members;
    const Status status =
        StatusOf(RunOnThreadConnection(*pulse, [&](PulseConnection&, SteadyClock::time_point deadline) {
          KnownStreams& known = KnownStreams::OfThisThread(*pulse);
          const PulseOutcome listed = known.List(deadline);
          if (listed != PulseOutcome::Done) return listed;
          members = known.Members(id);
          return members.empty() ? PulseOutcome::Refused : PulseOutcome::Done;
        }));
    if (status == Status::Done) *state = GroupIntoApps(StreamsOf(members)).front();
    return status;
  }

  Status SetLevel(const std::string& id, float level) override {
    const pa_volume_t volume = LevelToSinkVolume(level);
    bool refused = false;
    const Status status =
        WithMembers(id, [volume, &refused](PulseConnection& connection, KnownStreams& known,
                                           std::vector<Found>& streams, SteadyClock::time_point deadline) {
          const PulseLibrary& pulse = connection.pulse();
          return WriteEach(
              connection, known, streams,
              [&](Found& stream, PulseWriteAnswer* answer, bool* changesIt) {
                // Scaling its own channels keeps each stream's balance.
                const pa_cvolume before = stream.volume;
                pulse.cvolume_scale(&stream.volume, volume);
                *changesIt = !SameVolume(before, stream.volume);
                return pulse.context_set_sink_input_volume(connection.context(), stream.index, &stream.volume,
                                                           OnWriteAnswered, answer);
              },
              &refused, deadline);
        });
    return UnlessRefused(status, refused);
  }

  Status SetMute(const std::string& id, bool muted) override {
    bool refused = false;
    const Status status =
        WithMembers(id, [muted, &refused](PulseConnection& connection, KnownStreams& known, std::vector<Found>& streams,
                                          SteadyClock::time_point deadline) {
          const PulseLibrary& pulse = connection.pulse();
          return WriteEach(
              connection, known, streams,
              [&](Found& stream, PulseWriteAnswer* answer, bool* changesIt) {
                *changesIt = stream.stream.muted != muted;
                stream.stream.muted = muted;
                return pulse.context_set_sink_input_mute(connection.context(), stream.index, muted ? 1 : 0,
                                                         OnWriteAnswered, answer);
              },
              &refused, deadline);
        });
    return UnlessRefused(status, refused);
  }

  void ForgetKept() override {
    if (const PulseLibrary* pulse = Pulse()) KnownStreams::OfThisThread(*pulse).Forget();
  }

 private:
  static std::vector<AppStream> StreamsOf(const std::vector<Found>& found) {
    std::vector<AppStream> streams;
    streams.reserve(found.size());
    for (const Found& each : found) streams.push_back(each.stream);
    return streams;
  }

  // Confirms what is known of the streams, keeps those of the entry `id`,
  // then runs `then` on them within the same operation; UnknownApp when
  // none carries the id.
  template <typename Then>
  Status WithMembers(const std::string& id, Then then) {
    const PulseLibrary* pulse = Pulse();
    if (pulse == nullptr) return Status::Unavailable;
    return StatusOf(RunOnThreadConnection(*pulse, [&](PulseConnection& connection, SteadyClock::time_point deadline) {
      KnownStreams& known = KnownStreams::OfThisThread(*pulse);
      const PulseOutcome confirmed = known.Confirm(deadline);
      if (confirmed != PulseOutcome::Done) return confirmed;
      std::vector<Found> members = known.Members(id);
      if (members.empty()) return PulseOutcome::Refused;
      return then(connection, known, members, deadline);
    }));
  }
};

}  // namespace

AppDirectory& AppDirectory::System() {
  // Never destroyed: a watcher thread may still use it while the process
  // exits and runs the static destructors.
  static PulseAppDirectory* const directory = KeptForever(new PulseAppDirectory());
  return *directory;
}

}  // namespace volknob
