// src/endpoint is the default playback device's volume control that the core
// functions and the listener use, behind endpoint.h, with one file per
// platform (this one, _win, _fake).
//
// The default playback device over libpulse: the server's default sink, on
// PulseAudio or on PipeWire's pulse server.
//
// Operations go through the calling thread's kept connection, and each costs
// one round trip where the server allows it:
// - a read looks the default sink up, and that lookup is the read;
// - a mute write names the sink by the server's name for the default;
// - a volume write does too on PulseAudio, which scales a one-channel volume
//   over the sink's channels and so keeps their balance; elsewhere it reads
//   the channels first and scales them itself;
// - a thread that keeps the default sink's state (the listener thread) knows
//   the sink already, and a key press is just its write.
// A connection that died since its last use is replaced transparently.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "common/kept_forever.h"
#include "endpoint/endpoint.h"
#include "pulse/pulse_client.h"
#include "pulse/sink_volume_grid.h"

namespace volknob {
namespace {

struct SinkState {
  bool found = false;
  uint32_t index = 0;
  std::string name;
  pa_cvolume volume{};
  int muted = 0;
};

void OnSinkInfo(pa_context*, const pa_sink_info* info, int, void* userdata) {
  if (info == nullptr) return;  // end of list, or an error such as "no such entity"
  auto* sink = static_cast<SinkState*>(userdata);
  sink->found = true;
  sink->index = info->index;
  sink->name = info->name;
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

void OnWriteDone(pa_context*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; }

// Sends one write with `send(callback, userdata)` and waits for the server's answer.
template <typename Send>
PulseOutcome AwaitWrite(PulseConnection& connection, SteadyClock::time_point deadline, Send send) {
  bool success = false;
  if (!connection.Await(send(OnWriteDone, &success), deadline)) {
    return connection.ready() ? PulseOutcome::Refused : PulseOutcome::ConnectionLost;
  }
  if (!success) return PulseOutcome::Refused;
  NoteSinkWritten();
  return PulseOutcome::Done;
}

// Keeps the default sink's state on the calling thread's connection, from a
// subscription to sink and server events: an event that may concern the
// default sink asks for its state again. The request waits a moment after
// the event, so that a burst of changes costs one, and so that it leaves the
// moment after a press of this thread's own to the press's delivery; a
// press that comes first sends it at once.
class DefaultSinkTracker final : public WaitCompanion, public PulseEventListener {
 public:
  enum class Freshness {
    Current,      // sink() is the server's state as of everything it has sent
    Unknown,      // not following the current connection: look the sink up
    Unreachable,  // the server did not answer in time
  };

  explicit DefaultSinkTracker(PulseConnection& connection) : connection_(connection) {
    current = this;
    connection_.BeginConnect();
  }

  // The thread's connection goes with the tracking, so no reply still due
  // can reach this object.
  ~DefaultSinkTracker() override {
    current = nullptr;
    connection_.Disconnect();
  }

  DefaultSinkTracker(const DefaultSinkTracker&) = delete;
  DefaultSinkTracker& operator=(const DefaultSinkTracker&) = delete;

  // The calling thread's tracker, if it keeps one.
  static DefaultSinkTracker* OfThisThread() { return current; }

  // Listener thread.
  int RunReady(std::vector<WatchedDescriptor>* watch) override {
    int timeout = connection_.RunReady(watch);
    bool sent = Follow();
    if (RefreshWaiting() && SteadyClock::now() >= refreshAt_) {
      Refresh();
      sent = true;
    }
    if (sent) timeout = connection_.RunReady(watch);
    if (RefreshWaiting()) {
      const auto due = std::chrono::ceil<std::chrono::milliseconds>(refreshAt_ - SteadyClock::now()).count();
      const int dueMs = due < 0 ? 0 : static_cast<int>(due);
      if (timeout < 0 || dueMs < timeout) timeout = dueMs;
    }
    return timeout;
  }

  // Listener thread, before it acts on the sink. libpulse hands a thread
  // whatever woke it first, so a change the server sent along with a key
  // press may still sit unread: take everything already sent, then wait for
  // the answers that cover it. Changes after this moment are not waited for.
  Freshness Settle(SteadyClock::time_point deadline) {
    std::vector<WatchedDescriptor> unused;
    RunReady(&unused);
    if (!Following()) return Freshness::Unknown;
    TakeOverOwnWrite();
    // Even with an answer due: it may have been asked for before the change.
    if (stale_) Refresh();
    const uint64_t needed = asked_;
    if (!connection_.AwaitCondition([this, needed] { return answered_ >= needed || !connection_.ready(); }, deadline)) {
      return Freshness::Unreachable;
    }
    // Without the subscription no change would reach the state.
    return connection_.ready() && known_ && subscribed_ ? Freshness::Current : Freshness::Unknown;
  }

  const SinkState& sink() const { return sink_; }
  // Listener thread. A write of ours that the server acknowledged; what it
  // wrote over a handed write is now what that write holds.
  void Remember(const SinkState& sink) {
    sink_ = sink;
    if (handed_.volumeKnown) handed_.volume = sink.volume;
    if (handed_.muteKnown) handed_.muted = sink.muted;
  }

 private:
  // How long a refresh waits after the event that calls for it.
  static constexpr std::chrono::milliseconds kRefreshDelay{2};
  // How long a handed write can hold without the server showing it here.
  static constexpr std::chrono::milliseconds kLongestHandedWrite{100};

  // A write by another thread of this process, acknowledged before this
  // moment, holds over the answers this connection gets until the server
  // has shown it here, which it tells with an event for the sink. A write
  // older than the last such event, or than the bound, is stale itself.
  void TakeOverOwnWrite() {
    const SinkWrite written = LastSinkWrite();
    if (written.sequence == writeSeen_) return;
    writeSeen_ = written.sequence;
    if (written.acknowledgedAt <= lastSinkEventAt_ ||
        SteadyClock::now() >= written.acknowledgedAt + kLongestHandedWrite) {
      return;
    }
    handed_ = written;
    handedEndsWithAnswer_ = 0;
    HandOver(&sink_);
    // For what the write leaves unsaid, such as the channels of a
    // one-channel write.
    stale_ = true;
  }

  bool Handed() const { return handed_.sequence != 0; }

  // Whether the handed write went to `sink`, by the name it was given.
  bool WriteIsTo(const SinkState& sink) const {
    if (handed_.toDefault) return true;
    return handed_.name.empty() ? handed_.index == sink.index : handed_.name == sink.name;
  }

  void HandOver(SinkState* sink) const {
    if (!Handed() || !sink->found || !WriteIsTo(*sink)) return;
    if (handed_.volumeKnown && handed_.volume.channels == sink->volume.channels) sink->volume = handed_.volume;
    if (handed_.muteKnown) sink->muted = handed_.muted;
  }

  // After each answer: answers to requests sent after the sink's event
  // show the write on their own.
  void HandOverOrEnd() {
    if (!Handed()) return;
    const bool shown = handedEndsWithAnswer_ != 0 && answered_ >= handedEndsWithAnswer_;
    if (shown || SteadyClock::now() >= handed_.acknowledgedAt + kLongestHandedWrite) {
      handed_ = SinkWrite();
      return;
    }
    HandOver(&sink_);
  }

  // Whether the current connection is up and subscribed to; only then can
  // a request be sent, and only its answers count.
  bool Following() const { return connection_.ready() && followed_ == connection_.generation(); }
  // A refresh is called for and none is out; it waits for its moment.
  bool RefreshWaiting() const { return stale_ && answered_ == asked_ && Following(); }

  // Subscribes on a connection that became ready since the last call; true
  // when it sent the subscription.
  bool Follow() {
    if (!connection_.ready() || followed_ == connection_.generation()) return false;
    followed_ = connection_.generation();
    subscribed_ = false;
    known_ = false;
    stale_ = false;
    asked_ = 0;
    answered_ = 0;
    // The new connection's first answer is newer than any write before it.
    writeSeen_ = LastSinkWrite().sequence;
    handed_ = SinkWrite();
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* operation = connection_.Listen(this, mask, OnSubscribed, this)) {
      connection_.pulse().operation_unref(operation);
    }
    // Sent after the subscription, so its answer is followed by every later change.
    Refresh();
    return true;
  }

  void Refresh() {
    stale_ = false;
    pa_operation* operation =
        connection_.pulse().context_get_sink_info_by_name(connection_.context(), kDefaultSink, OnRefreshed, this);
    if (operation == nullptr) return;
    ++asked_;
    connection_.pulse().operation_unref(operation);
  }

  // Answered before the first state, which was asked for after it.
  static void OnSubscribed(pa_context*, int success, void* userdata) {
    static_cast<DefaultSinkTracker*>(userdata)->subscribed_ = success != 0;
  }

  // Answers come in the order of the requests, each as one reply.
  static void OnRefreshed(pa_context* context, const pa_sink_info* info, int end, void* userdata) {
    auto* self = static_cast<DefaultSinkTracker*>(userdata);
    if (info != nullptr) {
      OnSinkInfo(context, info, end, &self->answer_);
      return;
    }
    // The end of the answer, or "no such entity" when there is no default sink.
    self->sink_ = self->answer_;
    self->answer_ = SinkState();
    self->known_ = true;
    ++self->answered_;
    self->HandOverOrEnd();
  }

  void OnServerEvent(pa_subscription_event_type_t type, uint32_t index) override {
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    // A server event may name a new default sink; a sink event matters for
    // the default one, or for any sink while there is no default.
    const bool concerned = facility == PA_SUBSCRIPTION_EVENT_SERVER ||
                           (facility == PA_SUBSCRIPTION_EVENT_SINK && (!sink_.found || index == sink_.index));
    if (concerned) {
      lastSinkEventAt_ = SteadyClock::now();
      if (Handed() && handedEndsWithAnswer_ == 0) handedEndsWithAnswer_ = asked_ + 1;
    }
    if (concerned && !stale_) {
      stale_ = true;
      refreshAt_ = SteadyClock::now() + kRefreshDelay;
    }
  }

  static thread_local DefaultSinkTracker* current;

  PulseConnection& connection_;
  uint64_t followed_ = 0;  // the connection generation subscribed to
  SinkState sink_;
  SinkState answer_;  // what the answer being read reports so far
  bool subscribed_ = false;
  bool known_ = false;
  bool stale_ = false;  // an event came after the last request was sent
  SteadyClock::time_point refreshAt_;
  uint64_t asked_ = 0;                 // requests sent on this connection
  uint64_t answered_ = 0;              // and answered
  uint64_t writeSeen_ = 0;             // the last handed write looked at
  SinkWrite handed_;                   // the handed write that holds, if any
  uint64_t handedEndsWithAnswer_ = 0;  // the first request sent after its sink's event
  SteadyClock::time_point lastSinkEventAt_;
};

thread_local DefaultSinkTracker* DefaultSinkTracker::current = nullptr;

// One operation's view of the default sink. Opened on a tracking thread, it
// starts from the tracked state; otherwise it looks the sink up at its first
// read, or when a write needs the channels. Writes to a sink it has looked
// up go to that sink and update the view, so a read after a write sees it.
class PulseSinkVolume final : public EndpointVolume {
 public:
  // A view that looks the sink up when it needs to.
  explicit PulseSinkVolume(const PulseLibrary& pulse) : pulse_(pulse) {}
  // A view of the sink as the tracker knows it.
  PulseSinkVolume(const PulseLibrary& pulse, DefaultSinkTracker& tracker)
      : pulse_(pulse), tracker_(&tracker), resolved_(true), known_(true), sink_(tracker.sink()) {}

  // A view of a server that did not answer in time: it knows nothing and
  // sends nothing.
  static EndpointVolumeHandle Unanswering(const PulseLibrary& pulse) {
    auto* volume = new PulseSinkVolume(pulse);
    volume->resolved_ = true;
    volume->missing_ = true;
    volume->unreachable_ = true;
    volume->unanswered_ = true;
    return EndpointVolumeHandle(volume);
  }

  bool GetMasterVolumeLevelScalar(float* level) override {
    if (!Resolve()) return false;
    // The default device's level stays within 0.0 to 1.0: a boosted sink reads as full scale.
    *level = std::min(1.0f, SinkVolumeToLevel(pulse_.cvolume_max(&sink_.volume)));
    return true;
  }

  void SetMasterVolumeLevelScalar(float level) override {
    const pa_volume_t volume = LevelToSinkVolume(level);
    if (resolved_) {
      WriteVolumeOfKnownSink(volume);
      return;
    }
    bool scalesMonoWrites = false;
    const PulseOutcome outcome =
        RunOnThreadConnection(pulse_, [&](PulseConnection& connection, SteadyClock::time_point deadline) {
          const PulseOutcome learned = connection.LearnServer(deadline);
          if (learned != PulseOutcome::Done) return learned;
          scalesMonoWrites = connection.traits().scalesMonoWrites;
          if (scalesMonoWrites) {
            pa_cvolume mono{};
            mono.channels = 1;
            mono.values[0] = volume;
            return AwaitWrite(connection, deadline, [&](pa_context_success_cb_t done, void* userdata) {
              return pulse_.context_set_sink_volume_by_name(connection.context(), kDefaultSink, &mono, done, userdata);
            });
          }
          return QueryDefaultSink(connection, &sink_, deadline);
        });
    if (outcome != PulseOutcome::Done) {
      Failed(outcome);
      return;
    }
    if (scalesMonoWrites) {
      // The server chose the channels: the write tells only that it came.
      SinkWrite write;
      write.toDefault = true;
      HandOn(write);
    } else {
      resolved_ = true;
      known_ = true;
      WriteVolumeOfKnownSink(volume);
    }
  }

  void GetMute(int32_t* muted) override {
    if (Resolve()) *muted = sink_.muted;
  }

  void SetMute(int32_t muted) override {
    const int value = muted != 0;
    if (resolved_) {
      if (missing_) return;
      const PulseOutcome outcome = WriteToKnownSink([&](pa_context_success_cb_t done, void* userdata) {
        return pulse_.context_set_sink_mute_by_index(Connection().context(), sink_.index, value, done, userdata);
      });
      if (outcome == PulseOutcome::Done) {
        SinkWrite write = ToThisSink();
        write.muteKnown = true;
        write.muted = value;
        Wrote(write);
      } else if (unanswered_) {
        sink_.muted = value;
      }
      return;
    }
    const PulseOutcome outcome =
        RunOnThreadConnection(pulse_, [&](PulseConnection& connection, SteadyClock::time_point deadline) {
          return AwaitWrite(connection, deadline, [&](pa_context_success_cb_t done, void* userdata) {
            return pulse_.context_set_sink_mute_by_name(connection.context(), kDefaultSink, value, done, userdata);
          });
        });
    if (outcome != PulseOutcome::Done) {
      Failed(outcome);
      return;
    }
    SinkWrite write;
    write.toDefault = true;
    write.muteKnown = true;
    write.muted = value;
    HandOn(write);
  }

  bool DeviceMissing() const override { return missing_; }
  bool Unanswered() const override { return unanswered_; }
  Absence WhyMissing() const override {
    if (unanswered_) return Absence::ServerSilent;
    return unreachable_ ? Absence::NoAudioSystem : Absence::NoDevice;
  }

  void Release() override { delete this; }

 private:
  PulseConnection& Connection() const { return PulseConnection::OfThisThread(pulse_); }

  // Looks the sink up unless the view has it; false when nothing is known
  // of it. The read is never older than a write acknowledged before it,
  // whoever made it.
  bool Resolve() {
    if (!resolved_) {
      resolved_ = true;
      const PulseOutcome outcome =
          RunOnThreadConnection(pulse_, [this](PulseConnection& connection, SteadyClock::time_point deadline) {
            PulseOutcome step = connection.LearnServer(deadline);
            if (step == PulseOutcome::Done) step = connection.CatchUpWithWrites(deadline);
            return step == PulseOutcome::Done ? QueryDefaultSink(connection, &sink_, deadline) : step;
          });
      known_ = outcome == PulseOutcome::Done;
      if (!known_) Failed(outcome);
    }
    return known_;
  }

  // An operation that did not get done: the device counts as missing. A
  // server that answered no has no such sink; one that did not answer is out
  // of reach, and unanswered when it was only silent.
  void Failed(PulseOutcome outcome) {
    missing_ = true;
    unreachable_ = outcome == PulseOutcome::ConnectionLost || outcome == PulseOutcome::Unanswered;
    unanswered_ = outcome == PulseOutcome::Unanswered || Connection().gaveUpWaiting();
  }

  // Scaling the channels keeps the balance. A write that the server did not
  // answer may still take effect: the view then holds it, so that the press
  // tells what it wrote.
  void WriteVolumeOfKnownSink(pa_volume_t volume) {
    if (missing_) return;
    pa_cvolume scaled = sink_.volume;
    pulse_.cvolume_scale(&scaled, volume);
    const PulseOutcome outcome = WriteToKnownSink([&](pa_context_success_cb_t done, void* userdata) {
      return pulse_.context_set_sink_volume_by_index(Connection().context(), sink_.index, &scaled, done, userdata);
    });
    if (outcome == PulseOutcome::Done) {
      SinkWrite write = ToThisSink();
      write.volumeKnown = true;
      write.volume = scaled;
      Wrote(write);
    } else if (unanswered_) {
      sink_.volume = scaled;
    }
  }

  // A write to the sink looked up on the current connection. No retry on a
  // fresh one: an index means nothing to a restarted server.
  template <typename Send>
  PulseOutcome WriteToKnownSink(Send send) {
    PulseConnection& connection = Connection();
    const PulseOutcome outcome = connection.ready()
                                     ? AwaitWrite(connection, SteadyClock::now() + kPulseOperationTimeout, send)
                                     : PulseOutcome::ConnectionLost;
    if (outcome != PulseOutcome::Done) Failed(outcome);
    return outcome;
  }

  SinkWrite ToThisSink() const {
    SinkWrite write;
    write.index = sink_.index;
    return write;
  }

  // A write the server acknowledged: the view shows it, and the thread
  // that keeps the sink's state learns of it.
  void Wrote(const SinkWrite& write) {
    if (write.volumeKnown) sink_.volume = write.volume;
    if (write.muteKnown) sink_.muted = write.muted;
    if (tracker_ != nullptr) {
      tracker_->Remember(sink_);
    } else {
      HandOn(write);
    }
  }

  // A tracking thread knows its own writes.
  static void HandOn(const SinkWrite& write) {
    if (DefaultSinkTracker::OfThisThread() == nullptr) RecordSinkWrite(write);
  }

  const PulseLibrary& pulse_;
  DefaultSinkTracker* tracker_ = nullptr;
  bool resolved_ = false;
  bool known_ = false;  // sink_ holds the sink's state
  bool missing_ = false;
  bool unanswered_ = false;
  bool unreachable_ = false;
  SinkState sink_;
};

// Keeps this module mapped for the life of the process. A host unloads a
// module when the last Worker that loaded it ends, and the thread that
// LoadAhead starts may still run the module's code then. False when the
// module cannot be found or pinned.
bool KeepModuleLoaded() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&KeepModuleLoaded), &self) == 0 || self.dli_fname == nullptr) return false;
  return dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

// The loading thread's body. Pulse() loads once: a call that comes first, or
// meanwhile, waits for this load. Nothing of it needs undoing at exit.
void* LoadPulse(void*) {
  Pulse();
  return nullptr;
}

class PulseEndpoint final : public Endpoint {
 public:
  EndpointVolumeHandle OpenEndpointVolume(Absence* absence) override {
    // Without libpulse no sound server can be reached.
    const PulseLibrary* pulse = Pulse();
    if (pulse == nullptr) return NoEndpointVolume(absence, Absence::NoAudioSystem);
    if (DefaultSinkTracker* tracker = DefaultSinkTracker::OfThisThread()) {
      switch (tracker->Settle(SteadyClock::now() + kPulseOperationTimeout)) {
        case DefaultSinkTracker::Freshness::Current:
          if (!tracker->sink().found) return NoEndpointVolume(absence, Absence::NoDevice);
          return EndpointVolumeHandle(new PulseSinkVolume(*pulse, *tracker));
        case DefaultSinkTracker::Freshness::Unreachable:
          return PulseSinkVolume::Unanswering(*pulse);
        case DefaultSinkTracker::Freshness::Unknown:
          break;
      }
    }
    return EndpointVolumeHandle(new PulseSinkVolume(*pulse));
  }

  void LoadAhead() override {
    // A Worker's copy of the module shares the process's library.
    static std::atomic<bool> started{false};
    if (started.exchange(true) || !KeepModuleLoaded()) return;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    // A small stack, which the C library keeps for a thread that asks for as
    // little, not for the usual 8 MiB of the module's later threads.
    constexpr size_t kLoaderStack = size_t{512} * 1024;
    pthread_attr_setstacksize(&attributes, kLoaderStack);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // The loading thread takes no signals, which are the host's threads' to
    // handle; it inherits the mask of the thread that starts it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &previous) == 0) {
      pthread_t loader;
      // Without a thread to spare, the first call loads the library itself.
      pthread_create(&loader, &attributes, LoadPulse, nullptr);
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    pthread_attr_destroy(&attributes);
  }

  std::unique_ptr<WaitCompanion> KeepDefaultDeviceCurrent() override {
    const PulseLibrary* pulse = Pulse();
    if (pulse == nullptr) return nullptr;
    return std::make_unique<DefaultSinkTracker>(PulseConnection::OfThisThread(*pulse));
  }
};

}  // namespace

Endpoint& Endpoint::System() {
  // Never destroyed: a listener or watcher thread may still use it while
  // the process exits and runs the static destructors.
  static PulseEndpoint* const endpoint = KeptForever(new PulseEndpoint());
  return *endpoint;
}

}  // namespace volknob
