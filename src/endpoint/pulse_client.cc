#include "endpoint/pulse_client.h"

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>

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

namespace {

class HandshakeTurns {
 public:
  bool Take(SteadyClock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!freed_.wait_until(lock, deadline, [this] { return taken_ < kAtOnce; })) return false;
    ++taken_;
    return true;
  }

  void Give() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      --taken_;
    }
    freed_.notify_one();
  }

 private:
  // One place left for the other clients of the server.
  static constexpr int kAtOnce = 4;

  std::mutex mutex_;
  std::condition_variable freed_;
  int taken_ = 0;
};

// Never destroyed: threads give their turns back as they end, which may be
// after the static destructors ran.
HandshakeTurns& Turns() {
  static auto* const turns = new HandshakeTurns();
  return *turns;
}

struct SinkWrites {
  std::mutex mutex;
  SinkWrite last;
};

// Never destroyed, like the turns.
SinkWrites& Writes() {
  static auto* const writes = new SinkWrites();
  return *writes;
}

std::atomic<SteadyClock::rep> lastSinkWritten{0};

}  // namespace

void NoteSinkWritten() {
  lastSinkWritten.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

SteadyClock::time_point LastSinkWritten() {
  return SteadyClock::time_point(SteadyClock::duration(lastSinkWritten.load(std::memory_order_relaxed)));
}

void RecordSinkWrite(const SinkWrite& write) {
  SinkWrites& writes = Writes();
  const std::lock_guard<std::mutex> lock(writes.mutex);
  SinkWrite& last = writes.last;
  const bool sameSink = last.sequence != 0 && last.toDefault == write.toDefault && last.index == write.index;
  SinkWrite merged = write;
  if (sameSink && !merged.volumeKnown) {
    merged.volumeKnown = last.volumeKnown;
    merged.volume = last.volume;
  }
  if (sameSink && !merged.muteKnown) {
    merged.muteKnown = last.muteKnown;
    merged.muted = last.muted;
  }
  merged.sequence = last.sequence + 1;
  merged.acknowledgedAt = SteadyClock::now();
  last = merged;
}

SinkWrite LastSinkWrite() {
  SinkWrites& writes = Writes();
  const std::lock_guard<std::mutex> lock(writes.mutex);
  return writes.last;
}

bool TakeHandshakeTurn(SteadyClock::time_point deadline) { return Turns().Take(deadline); }

void GiveHandshakeTurn() { Turns().Give(); }

PulseConnection& PulseConnection::OfThisThread(const PulseLibrary& pulse) {
  thread_local PulseConnection connection(pulse);
  return connection;
}

bool PulseConnection::Connect(SteadyClock::time_point deadline, bool* reused) {
  *reused = false;
  if (context_ != nullptr) {
    // A kept connection serves as it stands: one that died since its last
    // operation fails the request, and the caller retries on a fresh one.
    if (ready()) {
      GiveTurn();
      // A connection that became ready in the background is new to its user.
      *reused = readySeen_;
      readySeen_ = true;
      everConnected_ = true;
      return true;
    }
    if (!PA_CONTEXT_IS_GOOD(pulse_.context_get_state(context_))) {
      Close();
    }
  }
  if (context_ == nullptr) {
    // No turn before the deadline: the handshakes ahead wait on the server.
    if (!TakeHandshakeTurn(deadline)) {
      gaveUpWaiting_ = true;
      return false;
    }
    holdsTurn_ = true;
    if (!Open()) return false;
  }
  const bool settled = RunUntil(
      [this] {
        const pa_context_state_t state = pulse_.context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      deadline);
  if (settled && ready()) {
    GiveTurn();
    readySeen_ = true;
    everConnected_ = true;
    return true;
  }
  if (settled) {
    Close();
  } else {
    GiveUp(deadline);
  }
  return false;
}

void PulseConnection::BeginConnect() {
  // Without a turn free now, the first operation connects instead.
  if (context_ != nullptr || !TakeHandshakeTurn(SteadyClock::now())) return;
  holdsTurn_ = true;
  Open();
}

void PulseConnection::GiveTurn() {
  if (!holdsTurn_) return;
  holdsTurn_ = false;
  GiveHandshakeTurn();
}

bool PulseConnection::Open() {
  gaveUpWaiting_ = false;
  loop_ = pulse_.mainloop_new();
  if (loop_ == nullptr) return false;
  ++generation_;
  readySeen_ = false;
  context_ = pulse_.context_new(pulse_.mainloop_get_api(loop_), "volknob");
  if (context_ == nullptr || pulse_.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    Close();
    return false;
  }
  return true;
}

namespace {

// What one turn of the loop asked poll() to watch.
struct PollCapture {
  std::vector<WatchedDescriptor>* watch;
  int timeout;
};

// Stands in for poll() in RunReady: records the request, and looks at the
// descriptors without waiting.
int CapturePoll(pollfd* fds, unsigned long count, int timeout, void* userdata) {  // NOLINT(google-runtime-int)
  auto* capture = static_cast<PollCapture*>(userdata);
  capture->watch->clear();
  for (unsigned long i = 0; i < count; ++i) capture->watch->push_back({fds[i].fd, fds[i].events});  // NOLINT
  capture->timeout = timeout;
  return poll(fds, count, 0);
}

}  // namespace

int PulseConnection::RunReady(std::vector<WatchedDescriptor>* watch) {
  watch->clear();
  if (loop_ == nullptr) return -1;
  // A bounded number of turns: a flood of messages cannot keep the caller
  // from its own wait, which then finds the descriptors still readable.
  constexpr int kMostTurns = 64;
  PollCapture capture{watch, -1};
  bool idle = false;
  bool failed = false;
  pulse_.mainloop_set_poll_func(loop_, CapturePoll, &capture);
  for (int turn = 0; turn < kMostTurns && !idle && !failed; ++turn) {
    failed = pulse_.mainloop_prepare(loop_, -1) < 0 || pulse_.mainloop_poll(loop_) < 0;
    idle = !failed && pulse_.mainloop_dispatch(loop_) <= 0;
  }
  pulse_.mainloop_set_poll_func(loop_, nullptr, nullptr);
  // A handshake begun in the background has ended, one way or the other.
  const pa_context_state_t state = pulse_.context_get_state(context_);
  if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) GiveTurn();
  if (failed) {
    watch->clear();
    return -1;
  }
  // Cut short by the bound, the loop has more to do at once.
  return idle ? capture.timeout : 0;
}

bool PulseConnection::Await(pa_operation* operation, SteadyClock::time_point deadline) {
  if (operation == nullptr) return false;
  const bool settled =
      RunUntil([this, operation] { return pulse_.operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline);
  if (!settled) pulse_.operation_cancel(operation);
  const bool done = settled && pulse_.operation_get_state(operation) == PA_OPERATION_DONE;
  pulse_.operation_unref(operation);
  if (!settled) GiveUp(deadline);
  return done;
}

void PulseConnection::GiveUp(SteadyClock::time_point deadline) {
  // A loop that failed before the deadline is a broken connection, not a
  // silent server.
  const bool silent = SteadyClock::now() >= deadline;
  Close();
  gaveUpWaiting_ = silent;
}

bool PulseConnection::ready() const {
  return context_ != nullptr && pulse_.context_get_state(context_) == PA_CONTEXT_READY;
}

namespace {

void OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* traits = static_cast<ServerTraits*>(userdata);
  if (info == nullptr || info->server_name == nullptr) return;
  traits->scalesMonoWrites = std::strcmp(info->server_name, "pulseaudio") == 0;
  traits->readsLagWrites = std::strstr(info->server_name, "PipeWire") != nullptr;
}

void OnCaughtUp(pa_context*, int, void*) {}

// How long after a write the copy of another client can still lag it.
constexpr std::chrono::milliseconds kWritesLagAtMost{50};

}  // namespace

PulseOutcome PulseConnection::LearnServer(SteadyClock::time_point deadline) {
  if (traitsLearned_ == generation_) return PulseOutcome::Done;
  ServerTraits learned;
  if (!Await(pulse_.context_get_server_info(context_, OnServerInfo, &learned), deadline)) {
    return PulseOutcome::ConnectionLost;
  }
  traits_ = learned;
  traitsLearned_ = generation_;
  return PulseOutcome::Done;
}

// PipeWire's pulse server acknowledges a suspend request only once the
// client's copy has caught up, and a request to leave the default sink
// running changes nothing there; without a default sink it is refused, and
// so is a read of it after.
PulseOutcome PulseConnection::CatchUpWithWrites(SteadyClock::time_point deadline) {
  if (!traits_.readsLagWrites || SteadyClock::now() - LastSinkWritten() > kWritesLagAtMost) return PulseOutcome::Done;
  pa_operation* operation = pulse_.context_suspend_sink_by_name(context_, kDefaultSink, 0, OnCaughtUp, nullptr);
  if (Await(operation, deadline) || ready()) return PulseOutcome::Done;
  return PulseOutcome::ConnectionLost;
}

void FinishHandshakeBeforeDrop(const PulseLibrary& pulse, pa_mainloop* loop, pa_context* context) {
  // The ring's memory follows its offer at once; a server that stalls in
  // between is not waited for long.
  constexpr std::chrono::milliseconds kLongestFinish{50};
  RunMainloopUntil(
      pulse, loop, [&] { return pulse.context_get_state(context) != PA_CONTEXT_SETTING_NAME; },
      SteadyClock::now() + kLongestFinish);
}

void PulseConnection::Close() {
  if (context_ != nullptr) {
    FinishHandshakeBeforeDrop(pulse_, loop_, context_);
    pulse_.context_disconnect(context_);
    pulse_.context_unref(context_);
    context_ = nullptr;
  }
  if (loop_ != nullptr) {
    pulse_.mainloop_free(loop_);
    loop_ = nullptr;
  }
  GiveTurn();
}

}  // namespace volknob
