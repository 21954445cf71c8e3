#include "pulse/pulse_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "common/kept_forever.h"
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
  bool Take(SteadyClock::time_point since, SteadyClock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    waiting_.push_back(ticket);
    for (;;) {
      if (taken_ < kAtOnce && waiting_.front() == ticket) {
        waiting_.pop_front();
        ++taken_;
        // The next in line may find a turn free too.
        if (taken_ < kAtOnce) freed_.notify_all();
        return true;
      }
      // Each answer the server gives a handshake ahead moves the bound on.
      const auto giveUp = std::min(until, AnswerDeadline(since));
      if (SteadyClock::now() >= giveUp) break;
      freed_.wait_until(lock, giveUp);
    }
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    freed_.notify_all();
    return false;
  }

  void Give() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      --taken_;
    }
    freed_.notify_all();
  }

  void NoteAnswer() { lastAnswer_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  SteadyClock::time_point LastAnswer() const {
    return SteadyClock::time_point(SteadyClock::duration(lastAnswer_.load(std::memory_order_relaxed)));
  }

 private:
  // One place left for the other clients of the server.
  static constexpr int kAtOnce = 4;

  std::mutex mutex_;
  std::condition_variable freed_;
  int taken_ = 0;
  uint64_t nextTicket_ = 0;
  std::deque<uint64_t> waiting_;  // tickets in the order they were taken
  std::atomic<SteadyClock::rep> lastAnswer_{0};
};

// Never destroyed: threads give their turns back as they end, which may be
// after the static destructors ran.
HandshakeTurns& Turns() {
  static auto* const turns = KeptForever(new HandshakeTurns());
  return *turns;
}

struct SinkWrites {
  std::mutex mutex;
  SinkWrite last;
};

// Never destroyed, like the turns.
SinkWrites& Writes() {
  static auto* const writes = KeptForever(new SinkWrites());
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
  const bool sameSink =
      last.sequence != 0 && last.toDefault == write.toDefault && last.name == write.name && last.index == write.index;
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

bool TakeHandshakeTurn(SteadyClock::time_point since, SteadyClock::time_point until) {
  return Turns().Take(since, until);
}

void GiveHandshakeTurn() { Turns().Give(); }

void NoteServerAnswered() { Turns().NoteAnswer(); }

SteadyClock::time_point AnswerDeadline(SteadyClock::time_point since) {
  return std::max(since, Turns().LastAnswer()) + kPulseOperationTimeout;
}

namespace {

// The pauses before a connection that a busy server turned away is tried again.
constexpr std::chrono::milliseconds kFirstRefusedPause{1};
constexpr std::chrono::milliseconds kLongestRefusedPause{16};
// How long a first call waits, at most, for a server that keeps closing new
// connections because it has as many clients as it takes.
constexpr std::chrono::milliseconds kLongestFullWait{2000};

}  // namespace

PulseConnection& PulseConnection::OfThisThread(const PulseLibrary& pulse) {
  thread_local PulseConnection connection(pulse);
  return connection;
}

bool PulseConnection::Connect(SteadyClock::time_point started, bool* reused) {
  *reused = false;
  if (context_ != nullptr) {
    // A connection whose last wait ran out is still sound while it is up:
    // the server may answer this operation, and the cancelled requests'
    // late replies go nowhere.
    if (stalled_) {
      stalled_ = false;
      gaveUpWaiting_ = false;
    }
    // A kept connection serves as it stands: one that died since its last
    // operation fails the request, and the caller retries on a fresh one.
    if (ready()) {
      GiveTurn();
      // A connection that became ready in the background is new to its user.
      *reused = readySeen_;
      readySeen_ = true;
      return true;
    }
    if (!PA_CONTEXT_IS_GOOD(pulse_.context_get_state(context_))) {
      Close();
    }
  }
  if (context_ == nullptr) {
    // No turn in time: the handshakes ahead wait on a silent server.
    if (!TakeHandshakeTurn(started)) {
      gaveUpWaiting_ = true;
      return false;
    }
    holdsTurn_ = true;
  }
  // The first answer is due counting from the server's last answer to a
  // handshake here, which is what gave this one its turn.
  auto deadline = AnswerDeadline(started);
  auto pause = kFirstRefusedPause;
  for (;;) {
    if (context_ == nullptr && !Open()) break;
    const pa_context_state_t before = pulse_.context_get_state(context_);
    const bool moved = RunUntil(
        [this, before] {
          const pa_context_state_t state = pulse_.context_get_state(context_);
          return state != before || !PA_CONTEXT_IS_GOOD(state);
        },
        deadline);
    ObserveHandshake();
    const pa_context_state_t state = pulse_.context_get_state(context_);
    if (state == PA_CONTEXT_READY) {
      GiveTurn();
      readySeen_ = true;
      return true;
    }
    if (!PA_CONTEXT_IS_GOOD(state)) {
      if (!TurnedAwayByBusyServer()) break;
      // A server that is there kept turning this connection away: silent
      // for this operation, not missing.
      if (SteadyClock::now() >= deadline) {
        Close();
        gaveUpWaiting_ = true;
        return false;
      }
      // A server that accepted the connection and closed it runs, only full:
      // that counts as its answer, within a bound for one that stays full.
      if (pulse_.context_errno(context_) == PA_ERR_CONNECTIONTERMINATED) {
        deadline =
            std::max(deadline, std::min(SteadyClock::now() + kPulseOperationTimeout, started + kLongestFullWait));
      }
      // The server is busy with the clients that came first: try again
      // once it has taken some of them.
      Drop();
      std::this_thread::sleep_until(std::min(SteadyClock::now() + pause, deadline));
      pause = std::min(pause * 2, kLongestRefusedPause);
      continue;
    }
    if (!moved) {
      GiveUp(deadline);
      return false;
    }
    // An answer gives the next step its own time.
    if (state == PA_CONTEXT_SETTING_NAME) deadline = AnswerDeadline(SteadyClock::now());
  }
  Close();
  return false;
}

void PulseConnection::BeginConnect() {
  // Without a turn free now, the first operation connects instead.
  const auto now = SteadyClock::now();
  if (context_ != nullptr || !TakeHandshakeTurn(now, now)) return;
  holdsTurn_ = true;
  if (!Open()) Close();
}

void PulseConnection::GiveTurn() {
  if (!holdsTurn_) return;
  holdsTurn_ = false;
  GiveHandshakeTurn();
}

void PulseConnection::ObserveHandshake() {
  const pa_context_state_t state = pulse_.context_get_state(context_);
  if (state != observed_ && (state == PA_CONTEXT_SETTING_NAME || state == PA_CONTEXT_READY)) {
    NoteServerAnswered();
    answered_ = true;
  }
  observed_ = state;
}

bool PulseConnection::Open() {
  gaveUpWaiting_ = false;
  loop_ = pulse_.mainloop_new();
  if (loop_ == nullptr) return false;
  ++generation_;
  readySeen_ = false;
  observed_ = PA_CONTEXT_UNCONNECTED;
  answered_ = false;
  context_ = pulse_.context_new(pulse_.mainloop_get_api(loop_), "volknob");
  if (context_ == nullptr) {
    Drop();
    return false;
  }
  pulse_.context_set_subscribe_callback(context_, OnEvent, this);
  pulse_.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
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
  ObserveHandshake();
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
  if (!ready()) {
    Abandon(operation);
    return false;
  }
  const bool settled =
      RunUntil([this, operation] { return pulse_.operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline);
  const bool done = settled && pulse_.operation_get_state(operation) == PA_OPERATION_DONE;
  Abandon(operation);
  if (!settled) GiveUp(deadline);
  return done;
}

void PulseConnection::Abandon(pa_operation* operation) const {
  if (operation == nullptr) return;
  // Cancelling clears the callback, and libpulse drops the reply when it
  // comes; a finished request is left as it is.
  pulse_.operation_cancel(operation);
  pulse_.operation_unref(operation);
}

void PulseConnection::GiveUp(SteadyClock::time_point deadline) {
  // A loop that failed before the deadline is a broken connection, not a
  // silent server.
  const bool silent = SteadyClock::now() >= deadline;
  if (silent && context_ != nullptr && pulse_.context_get_state(context_) == PA_CONTEXT_READY) {
    stalled_ = true;
  } else {
    Close();
  }
  gaveUpWaiting_ = silent;
}

bool PulseConnection::ready() const {
  return !stalled_ && context_ != nullptr && pulse_.context_get_state(context_) == PA_CONTEXT_READY;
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

PulseOutcome AwaitAll(PulseConnection& connection, std::initializer_list<pa_operation*> operations,
                      SteadyClock::time_point deadline) {
  bool all = true;
  for (pa_operation* operation : operations) {
    // After a lost or stalled connection the rest are only given back.
    all = connection.Await(operation, deadline) && all;
  }
  if (all) return PulseOutcome::Done;
  return connection.ready() ? PulseOutcome::Refused : PulseOutcome::ConnectionLost;
}

void FinishHandshakeBeforeDrop(const PulseLibrary& pulse, pa_mainloop* loop, pa_context* context) {
  // The ring's memory follows its offer at once; a server that stalls in
  // between is not waited for long.
  constexpr std::chrono::milliseconds kLongestFinish{50};
  RunMainloopUntil(
      pulse, loop, [&] { return pulse.context_get_state(context) != PA_CONTEXT_SETTING_NAME; },
      SteadyClock::now() + kLongestFinish);
}

pa_operation* PulseConnection::Listen(PulseEventListener* listener, pa_subscription_mask_t mask,
                                      pa_context_success_cb_t done, void* userdata) {
  if (!ready()) return nullptr;
  Unlisten(listener);
  listeners_.push_back({listener, mask});
  return Subscribe(done, userdata);
}

void PulseConnection::Unlisten(PulseEventListener* listener) {
  const auto heard = std::remove_if(listeners_.begin(), listeners_.end(),
                                    [listener](const Listening& each) { return each.listener == listener; });
  if (heard == listeners_.end()) return;
  listeners_.erase(heard, listeners_.end());
  if (!ready()) return;
  if (pa_operation* operation = Subscribe(nullptr, nullptr)) pulse_.operation_unref(operation);
}

pa_operation* PulseConnection::Subscribe(pa_context_success_cb_t done, void* userdata) {
  unsigned mask = PA_SUBSCRIPTION_MASK_NULL;
  for (const Listening& each : listeners_) mask |= each.mask;
  return pulse_.context_subscribe(context_, static_cast<pa_subscription_mask_t>(mask), done, userdata);
}

void PulseConnection::OnEvent(pa_context*, pa_subscription_event_type_t event, uint32_t index, void* userdata) {
  const auto* self = static_cast<PulseConnection*>(userdata);
  const unsigned facilityBit = 1U << (event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK);
  // A copy: a listener may stop listening as it hears.
  const std::vector<Listening> listeners = self->listeners_;
  for (const Listening& each : listeners) {
    if ((each.mask & facilityBit) != 0) each.listener->OnServerEvent(event, index);
  }
}

void PulseConnection::TakeWhatCame() {
  if (!ready()) return;
  // Bounded, as RunReady is, against a flood of messages.
  constexpr int kMostTurns = 64;
  for (int turn = 0; turn < kMostTurns && pulse_.mainloop_iterate(loop_, 0, nullptr) > 0; ++turn) {
  }
}

void PulseConnection::Drop() {
  listeners_.clear();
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
}

void PulseConnection::Close() {
  Drop();
  stalled_ = false;
  GiveTurn();
}

namespace {

// Whether a server listens on the local socket at `path`. A non-blocking
// connect to a socket whose backlog is full fails with EAGAIN; with no such
// file it fails with ENOENT, and with nobody listening on the file with
// ECONNREFUSED. A connect that goes through is closed again at once.
bool ServerListensAt(const std::string& path) {
  sockaddr_un address{};
  if (path.empty() || path[0] != '/' || path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool listening =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN;
  close(fd);
  return listening;
}

// The per-user socket, which libpulse tries first when no server is named.
std::string PerUserSocket() {
  if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH")) return std::string(runtime) + "/native";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) return std::string(runtime) + "/pulse/native";
  return {};
}

}  // namespace

// A busy server turns a connection away in one of two ways. Its backlog
// full, the connect is refused; libpulse then reports "Connection refused",
// just as for no server at all, and errno holds what the last server in its
// list gave. With as many clients as it takes (64, on PulseAudio and
// PipeWire alike), it accepts the connection and closes it before any
// answer: "Connection terminated", as when a server dies. So the sockets
// themselves are asked: the one libpulse tried last (the one named, as
// "unix:PATH" or PATH), and the per-user one, which comes first in its list
// when none is. A server named in PULSE_SERVER is the only one libpulse
// tries, so then the per-user socket tells nothing: a missing socket or a
// refused port named there fails at once.
bool PulseConnection::TurnedAwayByBusyServer() const {
  const int error = pulse_.context_errno(context_);
  if (error != PA_ERR_CONNECTIONREFUSED && (error != PA_ERR_CONNECTIONTERMINATED || answered_)) return false;
  std::string last;
  if (const char* server = pulse_.context_get_server(context_)) last = server;
  constexpr char kUnixPrefix[] = "unix:";
  if (last.rfind(kUnixPrefix, 0) == 0) last.erase(0, sizeof kUnixPrefix - 1);
  if (ServerListensAt(last)) return true;
  const char* named = std::getenv("PULSE_SERVER");
  if (named != nullptr && *named != '\0') return false;
  const std::string perUser = PerUserSocket();
  return perUser != last && ServerListensAt(perUser);
}

}  // namespace volknob
