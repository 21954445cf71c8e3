// libpulse, loaded at run time, and the client connection that every device
// operation of the module goes through: one per thread, kept between
// operations, with a deadline on every wait, so a hung server makes an
// operation fail instead of blocking its thread. A request that the server
// leaves unanswered past its deadline is cancelled, and the connection kept:
// its late answer is dropped by libpulse, and the next operation tries the
// same connection again without a reconnect.
//
// libpulse is loaded when first needed, so the module loads, and reports no
// device, on machines that lack it.
#pragma once

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/volume.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/wait_companion.h"

namespace volknob {

// Every libpulse function the module calls.
// clang-format off
#define VOLKNOB_PULSE_FUNCTIONS(X) \
  X(mainloop_new) X(mainloop_free) X(mainloop_get_api) X(mainloop_prepare) X(mainloop_poll) \
  X(mainloop_dispatch) X(mainloop_iterate) X(context_new) X(context_connect) \
  X(context_disconnect) X(context_unref) X(context_get_state) X(context_get_server_info) \
  X(context_get_sink_info_by_name) X(context_get_sink_info_list) \
  X(context_get_source_info_by_name) X(context_get_source_info_list) \
  X(context_set_sink_volume_by_index) X(context_set_sink_mute_by_index) \
  X(context_set_sink_volume_by_name) X(context_set_sink_mute_by_name) X(mainloop_set_poll_func) \
  X(context_suspend_sink_by_name) X(context_set_default_sink) X(context_set_default_source) \
  X(context_set_source_volume_by_index) X(context_set_source_mute_by_index) \
  X(context_set_source_volume_by_name) X(context_set_source_mute_by_name) \
  X(context_get_sink_info_by_index) X(context_get_source_info_by_index) \
  X(context_subscribe) X(context_set_subscribe_callback) X(mainloop_wakeup) \
  X(context_errno) X(context_get_server) \
  X(operation_get_state) X(operation_cancel) X(operation_unref) X(cvolume_max) X(cvolume_scale) \
  X(context_get_sink_input_info_list) X(context_get_sink_input_info) X(context_get_client_info_list) \
  X(context_get_client_info) X(context_set_sink_input_volume) X(context_set_sink_input_mute) X(proplist_gets)
// clang-format on

struct PulseLibrary {
// The argument is a name, not an expression, so it takes no parentheses.
#define VOLKNOB_DECLARE(name) decltype(&::pa_##name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  VOLKNOB_PULSE_FUNCTIONS(VOLKNOB_DECLARE)
#undef VOLKNOB_DECLARE
};

// The loaded library, or null where it is missing. Loaded once, kept for the
// life of the process. Any thread, several at once.
const PulseLibrary* Pulse();

using SteadyClock = std::chrono::steady_clock;
// How long the server may leave this process without an answer before it
// counts as hung. A wait is judged by the server's progress, not by the time
// spent waiting: many threads that connect at once (Workers) take turns at
// the handshake, and the server answering the ones ahead means the turn is
// coming, however long the line.
constexpr std::chrono::milliseconds kPulseOperationTimeout{400};

// The server's name for whichever sink is the default when it reads the request.
inline constexpr char kDefaultSink[] = "@DEFAULT_SINK@";

// Notes that the server answered a step of a handshake of this process.
// Any thread.
void NoteServerAnswered();
// When a wait that began at `since` gives up: kPulseOperationTimeout after
// the later of `since` and the server's last answer to a handshake. Any
// thread.
SteadyClock::time_point AnswerDeadline(SteadyClock::time_point since);

// PulseAudio's socket holds at most 5 connections it has not accepted yet,
// and a connect beyond them is refused at once. So the connections of this
// process (Workers that start together) take turns at the handshake, a few
// at a time and in the order they asked: a turn is taken before the connect
// and given back once the connection is ready or has failed. Take waits
// until `until`, and while the server answers handshakes, as AnswerDeadline
// tells from `since`; false when no turn came. Any thread.
bool TakeHandshakeTurn(SteadyClock::time_point since, SteadyClock::time_point until = SteadyClock::time_point::max());
void GiveHandshakeTurn();

// Runs `loop` until `done()` holds; false when the deadline passes first or
// the loop fails. At the deadline the loop takes one more look without
// waiting, so an answer that came while this thread was kept from running
// (a loaded machine) still counts.
template <typename Done>
bool RunMainloopUntil(const PulseLibrary& pulse, pa_mainloop* loop, Done done, SteadyClock::time_point deadline) {
  while (!done()) {
    const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
    const bool lastLook = remaining.count() <= 0;
    if (pulse.mainloop_prepare(loop, lastLook ? 0 : static_cast<int>(remaining.count())) < 0) return false;
    if (pulse.mainloop_poll(loop) < 0) return false;
    if (pulse.mainloop_dispatch(loop) < 0) return false;
    if (lastLook) return done();
  }
  return true;
}

// The last write to a sink from a thread that keeps no sink state, handed
// to the thread that keeps one (the listener's): PipeWire shows a write to
// its other clients only up to milliseconds after acknowledging it, and
// their reads until then give the old state. A write to the same sink as
// the last one adds to what is known of it.
struct SinkWrite {
  uint64_t sequence = 0;   // counts the writes; 0 for none
  bool toDefault = false;  // to the server's default sink, else to `name`, else to `index`
  std::string name;
  uint32_t index = 0;
  bool volumeKnown = false;
  pa_cvolume volume{};
  bool muteKnown = false;
  int muted = 0;
  SteadyClock::time_point acknowledgedAt;
};
// Any thread, after the server acknowledged the write.
void RecordSinkWrite(const SinkWrite& write);
SinkWrite LastSinkWrite();

// When a write to a sink from any thread through this module, the
// listener's included, was last acknowledged. Any thread.
void NoteSinkWritten();
SteadyClock::time_point LastSinkWritten();

// Call before dropping a context. libpulse leaks the two descriptors of the
// server's shared ring buffer when a context is dropped after the server
// offered the ring and before the ring's memory arrived, which both happen
// while the client's name is being set. So a context in that state first
// finishes its handshake, for a moment at most.
void FinishHandshakeBeforeDrop(const PulseLibrary& pulse, pa_mainloop* loop, pa_context* context);

// What one request on the connection came to.
enum class PulseOutcome {
  Done,            // the server answered
  Refused,         // the server answered no (no such device)
  ConnectionLost,  // no server, or it went away
  Unanswered,      // the server is there but did not answer in time
};

// What the server behind a connection does unlike the others.
struct ServerTraits {
  // PulseAudio scales a one-channel volume over the sink's channels;
  // PipeWire's pulse server sets the first channel alone and the others to
  // silence.
  bool scalesMonoWrites = false;
  // PipeWire's pulse server answers each client from a copy of its own,
  // which follows other clients' writes up to milliseconds late.
  bool readsLagWrites = false;
};

// Something on a connection's thread that hears some of the server's events.
class PulseEventListener {
 public:
  virtual void OnServerEvent(pa_subscription_event_type_t event, uint32_t index) = 0;

 protected:
  ~PulseEventListener() = default;
};

class PulseConnection {
 public:
  explicit PulseConnection(const PulseLibrary& pulse) : pulse_(pulse) {}
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection() { Close(); }

  // The calling thread's connection, made on first use and closed when the
  // thread ends. Any thread.
  static PulseConnection& OfThisThread(const PulseLibrary& pulse);

  // Makes the connection ready, reusing the kept one while it lives and
  // finishing one that BeginConnect started, for an operation that began at
  // `started`. Each step of a handshake has kPulseOperationTimeout from the
  // server's last answer (AnswerDeadline); a connection that a busy server
  // turned away is tried again meanwhile. `reused` tells whether a kept
  // connection served: one that turns out dead is the case worth a retry on
  // a fresh connection.
  bool Connect(SteadyClock::time_point started, bool* reused);
  // Starts connecting, if no connection is kept, without waiting for the
  // server: RunReady and Connect carry the handshake on.
  void BeginConnect();
  // Runs what the connection has ready without waiting, and reports what
  // its next wait watches, as WaitCompanion::RunReady does.
  int RunReady(std::vector<WatchedDescriptor>* watch);
  // Waits for a request to finish; true when it completed. The request is
  // given back either way. One that misses the deadline is cancelled, so its
  // late reply reaches no callback, and the connection stalls: ready() is
  // false until Connect takes it up again.
  bool Await(pa_operation* operation, SteadyClock::time_point deadline);
  // Gives back a request whose answer is no longer waited for; its
  // callback is never called.
  void Abandon(pa_operation* operation) const;
  // Runs the connection until `done()` holds; false, with the connection
  // stalled as by Await, when the deadline passes first.
  template <typename Done>
  bool AwaitCondition(Done done, SteadyClock::time_point deadline) {
    if (!ready()) return false;
    const bool settled = RunUntil(done, deadline);
    if (!settled) GiveUp(deadline);
    return settled;
  }
  // Drops the connection; pending requests end without their callbacks.
  void Disconnect() { Close(); }
  // The connection's one subscription, which every user on its thread
  // shares: from now on `listener` hears the events of `mask` too, on this
  // connection (generation()) until Unlisten, and the server is asked for
  // the events of every listener's mask. Returns the subscribe request, for
  // `done` to tell when the server took it; null when the connection is not
  // ready.
  pa_operation* Listen(PulseEventListener* listener, pa_subscription_mask_t mask, pa_context_success_cb_t done,
                       void* userdata);
  // The listener hears no more events; the server is asked for only those
  // that the others want.
  void Unlisten(PulseEventListener* listener);
  // Runs the events and answers that have already come, without waiting.
  void TakeWhatCame();
  // Asks the server its name, once per connection; traits() tells then
  // what it does.
  PulseOutcome LearnServer(SteadyClock::time_point deadline);
  const ServerTraits& traits() const { return traits_; }
  // On a server whose reads lag other clients' writes, and shortly after
  // this process wrote to a sink (a key press, say, whose callback reads
  // the level): waits until this connection's copy has caught up with every
  // write acknowledged so far. Needs LearnServer first.
  PulseOutcome CatchUpWithWrites(SteadyClock::time_point deadline);
  // Whether the connection is up and not stalled; after a failed Await this
  // tells a server that answered "no" from one that went away or is silent.
  bool ready() const;
  // Whether the last wait ended at its deadline with the server silent, as
  // a stopped one is, rather than because it refused or went away; false
  // again once a connection is ready for a new operation.
  bool gaveUpWaiting() const { return gaveUpWaiting_; }
  // Counts the connections made; it changes whenever a new one replaces the
  // last, so state tied to one connection can tell it is stale.
  uint64_t generation() const { return generation_; }
  pa_context* context() const { return context_; }
  const PulseLibrary& pulse() const { return pulse_; }

 private:
  template <typename Done>
  bool RunUntil(Done done, SteadyClock::time_point deadline) {
    return RunMainloopUntil(pulse_, loop_, done, deadline);
  }
  // Makes a context and starts its connect; a connect refused at once
  // leaves the context failed, for the caller to look at.
  bool Open();
  // Drops the context and its loop, keeping the turn.
  void Drop();
  void Close();
  // After a wait that did not settle by `deadline`: a connection that is
  // still up stalls, one that failed before the deadline is dropped.
  void GiveUp(SteadyClock::time_point deadline);
  // Ends this connection's turn at the handshake, if it holds one.
  void GiveTurn();
  // Notes the server's answer when the handshake has moved to a step that
  // only an answer brings.
  void ObserveHandshake();
  // Whether the failed connection met a server that is there but turned it
  // away for now, rather than no server or one that went away.
  bool TurnedAwayByBusyServer() const;
  // Asks the server for the events of every listener's mask.
  pa_operation* Subscribe(pa_context_success_cb_t done, void* userdata);
  static void OnEvent(pa_context*, pa_subscription_event_type_t event, uint32_t index, void* userdata);

  const PulseLibrary& pulse_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool gaveUpWaiting_ = false;                            // see gaveUpWaiting()
  bool stalled_ = false;                                  // a wait on the ready connection ran out
  bool readySeen_ = false;                                // an operation has found the current connection ready
  bool holdsTurn_ = false;                                // its handshake is one of those in flight
  pa_context_state_t observed_ = PA_CONTEXT_UNCONNECTED;  // the handshake's step when last looked at
  bool answered_ = false;                                 // the server answered the handshake
  ServerTraits traits_;
  uint64_t traitsLearned_ = 0;  // the generation they were learned on
  uint64_t generation_ = 0;
  struct Listening {
    PulseEventListener* listener;
    pa_subscription_mask_t mask;
  };
  std::vector<Listening> listeners_;  // on the current context
};

// Waits for every request sent; Done only when each was answered, Refused
// when the server answered no to one. After a lost connection the rest are
// only given back.
PulseOutcome AwaitAll(PulseConnection& connection, std::initializer_list<pa_operation*> operations,
                      SteadyClock::time_point deadline);

// Runs `request(connection, deadline)` on the calling thread's connection,
// and once more on a fresh connection when a kept one turned out dead: a
// server restarted since the last operation is reconnected transparently.
// The request's deadline is AnswerDeadline from the operation's start, or
// from the handshake's end. A request that failed for want of an answer in
// time comes to Unanswered, whatever it returned. Any thread.
template <typename Request>
PulseOutcome RunOnThreadConnection(const PulseLibrary& pulse, Request request) {
  PulseConnection& connection = PulseConnection::OfThisThread(pulse);
  const auto started = SteadyClock::now();
  const auto failed = [&connection] {
    return connection.gaveUpWaiting() ? PulseOutcome::Unanswered : PulseOutcome::ConnectionLost;
  };
  PulseOutcome outcome = PulseOutcome::ConnectionLost;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    if (!connection.Connect(started, &reused)) return failed();
    const auto deadline = AnswerDeadline(started);
    outcome = request(connection, deadline);
    if (outcome == PulseOutcome::Done || outcome == PulseOutcome::Refused) return outcome;
    // A kept connection that used up the time was not dead but unanswered.
    if (connection.gaveUpWaiting() || !reused || SteadyClock::now() >= deadline) return failed();
  }
  return failed();
}

}  // namespace volknob
