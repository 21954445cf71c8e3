// The applications of the sound server over libpulse: its sink inputs,
// described with their clients and grouped into one entry per application
// per sink. A listing is one round of three requests (sink inputs, clients,
// sinks) on the thread's kept connection. Reads and writes list afresh, so
// an id always means the streams that carry it now.
#include <pulse/def.h>

#include <map>
#include <memory>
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

// What one listing brought.
struct Listing {
  const PulseLibrary* pulse;
  std::vector<PulseSinkInput> inputs;
  std::map<uint32_t, PulseClient> clients;
  std::map<uint32_t, std::string> sinks;  // name by index
};

void OnInput(pa_context*, const pa_sink_input_info* info, int, void* userdata) {
  if (info == nullptr) return;
  auto* listing = static_cast<Listing*>(userdata);
  listing->inputs.push_back(SinkInputOf(*listing->pulse, *info));
}

void OnClient(pa_context*, const pa_client_info* info, int, void* userdata) {
  if (info == nullptr) return;
  auto* listing = static_cast<Listing*>(userdata);
  listing->clients[info->index] = ClientOf(*listing->pulse, *info);
}

void OnSink(pa_context*, const pa_sink_info* info, int, void* userdata) {
  if (info == nullptr) return;
  static_cast<Listing*>(userdata)->sinks[info->index] = info->name != nullptr ? info->name : "";
}

// One stream with what a write to it needs.
struct Found {
  AppStream stream;
  uint32_t index;
  pa_cvolume volume;
};

std::vector<Found> Describe(const Listing& listing) {
  std::vector<Found> found;
  for (const PulseSinkInput& input : listing.inputs) {
    const auto sink = listing.sinks.find(input.sink);
    const std::string sinkName = sink != listing.sinks.end() ? sink->second : std::string();
    if (!PlaysOnSink(input, sinkName)) continue;
    found.push_back(
        {StreamOf(*listing.pulse, input, OwnerOf(input, listing.clients), sinkName), input.index, input.volume});
  }
  return found;
}

// A read is never older than a write of this process acknowledged before it.
PulseOutcome CatchUp(PulseConnection& connection, SteadyClock::time_point deadline) {
  const PulseOutcome learned = connection.LearnServer(deadline);
  return learned == PulseOutcome::Done ? connection.CatchUpWithWrites(deadline) : learned;
}

PulseOutcome ListStreams(PulseConnection& connection, std::vector<Found>* found, SteadyClock::time_point deadline) {
  if (CatchUp(connection, deadline) != PulseOutcome::Done) return PulseOutcome::ConnectionLost;
  const PulseLibrary& pulse = connection.pulse();
  pa_context* context = connection.context();
  Listing listing{&pulse, {}, {}, {}};
  const PulseOutcome listed = AwaitAll(connection,
                                       {pulse.context_get_sink_input_info_list(context, OnInput, &listing),
                                        pulse.context_get_client_info_list(context, OnClient, &listing),
                                        pulse.context_get_sink_info_list(context, OnSink, &listing)},
                                       deadline);
  if (listed != PulseOutcome::Done) return PulseOutcome::ConnectionLost;
  *found = Describe(listing);
  return PulseOutcome::Done;
}

// The streams of the entry `id`.
std::vector<Found> Members(std::vector<Found> found, const std::string& id) {
  std::vector<Found> members;
  for (Found& each : found) {
    if (AppEntryId(each.stream) == id) members.push_back(std::move(each));
  }
  return members;
}

// Sends one write per stream, made by `write(stream, answer)`, then waits
// for them all. Done when the server took one at least; else Refused, with
// *refused telling whether a stream that is still there refused it, rather
// than every stream having gone before its write came.
template <typename Write>
PulseOutcome WriteEach(PulseConnection& connection, std::vector<Found>& members, Write write, bool* refused,
                       SteadyClock::time_point deadline) {
  *refused = false;
  std::vector<pa_operation*> operations;
  // Each callback writes to its own answer, which keeps its address.
  const std::unique_ptr<PulseWriteAnswer[]> answers(new PulseWriteAnswer[members.size()]());
  operations.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    answers[i].pulse = &connection.pulse();
    operations.push_back(write(members[i], &answers[i]));
  }
  bool any = false;
  // After a lost or stalled connection the rest are only given back.
  for (size_t i = 0; i < operations.size(); ++i) {
    connection.Await(operations[i], deadline);
    any = any || answers[i].taken;
    *refused = *refused || answers[i].refused;
  }
  if (!connection.ready()) return PulseOutcome::ConnectionLost;
  if (any) NoteSinkWritten();
  return any ? PulseOutcome::Done : PulseOutcome::Refused;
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
    const PulseOutcome outcome =
        RunOnThreadConnection(*pulse, [&found](PulseConnection& connection, SteadyClock::time_point deadline) {
          return ListStreams(connection, &found, deadline);
        });
    if (outcome != PulseOutcome::Done) return StatusOf(outcome);
    *apps = GroupIntoApps(StreamsOf(found));
    return Status::Done;
  }

  Status Read(const std::string& id, AppState* state) override {
    std::vector<Found> members;
    const Status status = WithMembers(id, &members, [](PulseConnection&, std::vector<Found>&, SteadyClock::time_point) {
      return PulseOutcome::Done;
    });
    if (status == Status::Done) *state = GroupIntoApps(StreamsOf(members)).front();
    return status;
  }

  Status SetLevel(const std::string& id, float level) override {
    const pa_volume_t volume = LevelToSinkVolume(level);
    std::vector<Found> members;
    bool refused = false;
    const Status status = WithMembers(
        id, &members,
        [volume, &refused](PulseConnection& connection, std::vector<Found>& streams, SteadyClock::time_point deadline) {
          const PulseLibrary& pulse = connection.pulse();
          return WriteEach(
              connection, streams,
              [&](Found& stream, PulseWriteAnswer* answer) {
                // Scaling its own channels keeps each stream's balance.
                pulse.cvolume_scale(&stream.volume, volume);
                return pulse.context_set_sink_input_volume(connection.context(), stream.index, &stream.volume,
                                                           OnWriteAnswered, answer);
              },
              &refused, deadline);
        });
    return UnlessRefused(status, refused);
  }

  Status SetMute(const std::string& id, bool muted) override {
    std::vector<Found> members;
    bool refused = false;
    const Status status = WithMembers(
        id, &members,
        [muted, &refused](PulseConnection& connection, std::vector<Found>& streams, SteadyClock::time_point deadline) {
          const PulseLibrary& pulse = connection.pulse();
          return WriteEach(
              connection, streams,
              [&](Found& stream, PulseWriteAnswer* answer) {
                return pulse.context_set_sink_input_mute(connection.context(), stream.index, muted ? 1 : 0,
                                                         OnWriteAnswered, answer);
              },
              &refused, deadline);
        });
    return UnlessRefused(status, refused);
  }

 private:
  static std::vector<AppStream> StreamsOf(const std::vector<Found>& found) {
    std::vector<AppStream> streams;
    streams.reserve(found.size());
    for (const Found& each : found) streams.push_back(each.stream);
    return streams;
  }

  // Lists the streams, keeps those of the entry `id`, then runs `then` on
  // them within the same operation; UnknownApp when none carries the id.
  template <typename Then>
  Status WithMembers(const std::string& id, std::vector<Found>* members, Then then) {
    const PulseLibrary* pulse = Pulse();
    if (pulse == nullptr) return Status::Unavailable;
    return StatusOf(RunOnThreadConnection(
        *pulse, [&id, members, &then](PulseConnection& connection, SteadyClock::time_point deadline) {
          std::vector<Found> found;
          const PulseOutcome listed = ListStreams(connection, &found, deadline);
          if (listed != PulseOutcome::Done) return listed;
          *members = Members(std::move(found), id);
          if (members->empty()) return PulseOutcome::Refused;
          return then(connection, *members, deadline);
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
