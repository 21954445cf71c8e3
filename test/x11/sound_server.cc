/*
 * Turns libpulse's asynchronous calls into blocking ones on the caller's own thread. A request
 * passes the address of a stack-held Reply as userdata, and Await then steps the main loop until a
 * callback marks that Reply done. Callbacks run only from within those steps, so Reply needs no
 * lock. Connect has to succeed first, because the requests and the waits use the context and loop
 * it creates.
 */
#include "sound_server.h"

#include <time.h>

namespace {

// A reply slower than this is a hung server.
constexpr int64_t kBoundNanoseconds = 5'000'000'000;

int64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string LastError(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

}  // namespace

// The context goes first because it still uses the loop's API while it disconnects. The null
// checks cover an object that never connected or whose Connect failed partway.
SoundServer::~SoundServer() {
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_mainloop_free(loop_);
}

bool SoundServer::RunUntilReadyOrFailed() {
  const int64_t deadline = Now() + kBoundNanoseconds;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    const int64_t left = deadline - Now();
    if (left <= 0) return false;
    // The timeout is in microseconds, hence the division: the full bound of 5,000,000,000 ns
    // becomes 5,000,000, which fits an int.
    if (pa_mainloop_prepare(loop_, static_cast<int>(left / 1000)) < 0 || pa_mainloop_poll(loop_) < 0 ||
        pa_mainloop_dispatch(loop_) < 0) {
      return false;
    }
  }
}

bool SoundServer::Connect(std::string& error) {
  loop_ = pa_mainloop_new();
  context_ = pa_context_new(pa_mainloop_get_api(loop_), "volknob xkeys");
  if (context_ == nullptr || pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0 ||
      !RunUntilReadyOrFailed()) {
    error = context_ != nullptr ? "cannot connect to the sound server: " + LastError(context_)
                                : "cannot make a libpulse context";
    return false;
  }
  return true;
}

void SoundServer::OnSuccess(pa_context* /*context*/, int success, void* userdata) {
  auto* reply = static_cast<Reply*>(userdata);
  // Stamped inside the callback, so the time excludes whatever Await does before it returns.
  reply->at = Now();
  reply->ok = success != 0;
  reply->done = true;
}

void SoundServer::OnSinkInfo(pa_context* /*context*/, const pa_sink_info* info, int eol, void* userdata) {
  auto* reply = static_cast<Reply*>(userdata);
  // A found sink arrives with eol 0, followed by a closing call with eol set. For an unknown sink
  // only the closing call comes, without info, so this test must precede any use of info, and ok
  // stays false.
  if (eol != 0) {
    reply->done = true;
    return;
  }
  reply->ok = true;
  reply->sink.name = info->name;
  reply->sink.volume = pa_cvolume_max(&info->volume);
  reply->sink.muted = info->mute != 0;
  reply->channels = info->volume.channels;
}

bool SoundServer::Await(pa_operation* operation, Reply& reply, std::string& error) {
  if (operation == nullptr) {
    error = LastError(context_);
    return false;
  }
  const int64_t deadline = Now() + kBoundNanoseconds;
  while (!reply.done) {
    const int64_t left = deadline - Now();
    if (left <= 0 || pa_mainloop_prepare(loop_, static_cast<int>(left / 1000)) < 0 || pa_mainloop_poll(loop_) < 0 ||
        pa_mainloop_dispatch(loop_) < 0) {
      break;
    }
  }
  if (!reply.done) {
    // The callback must not run after `reply` is gone.
    pa_operation_cancel(operation);
    error = pa_context_get_state(context_) == PA_CONTEXT_READY ? "no reply in time" : LastError(context_);
  }
  pa_operation_unref(operation);
  // True means only that an answer came; callers must still check reply.ok for a refusal.
  return reply.done;
}

int64_t SoundServer::Acknowledged(pa_operation* operation, Reply& reply, std::string& error) {
  if (!Await(operation, reply, error)) return -1;
  if (!reply.ok) {
    error = LastError(context_);
    return -1;
  }
  return reply.at;
}

bool SoundServer::Read(const std::string& sink, Sink& out, std::string& error) {
  Reply reply;
  if (!Await(pa_context_get_sink_info_by_name(context_, sink.c_str(), OnSinkInfo, &reply), reply, error)) return false;
  if (!reply.ok) {
    error = "no sink " + sink;
    return false;
  }
  out = reply.sink;
  return true;
}

int64_t SoundServer::SetVolume(const std::string& sink, pa_volume_t volume, std::string& error) {
  // Every channel of the sink, so that PipeWire keeps them level too.
  Reply info;
  // The channel count has to be known before the volume can be built: a stereo sink gives 2, so
  // two equal values are sent. The returned time belongs to the second request, not this lookup.
  if (!Await(pa_context_get_sink_info_by_name(context_, sink.c_str(), OnSinkInfo, &info), info, error)) return -1;
  if (!info.ok) {
    error = "no sink " + sink;
    return -1;
  }
  pa_cvolume channels;
  pa_cvolume_set(&channels, info.channels, volume);
  Reply reply;
  return Acknowledged(pa_context_set_sink_volume_by_name(context_, sink.c_str(), &channels, OnSuccess, &reply), reply,
                      error);
}

int64_t SoundServer::SetMute(const std::string& sink, bool muted, std::string& error) {
  Reply reply;
  return Acknowledged(pa_context_set_sink_mute_by_name(context_, sink.c_str(), muted ? 1 : 0, OnSuccess, &reply), reply,
                      error);
}

int64_t SoundServer::SetDefault(const std::string& sink, std::string& error) {
  Reply reply;
  return Acknowledged(pa_context_set_default_sink(context_, sink.c_str(), OnSuccess, &reply), reply, error);
}

int64_t SoundServer::AwaitSink(const std::string& sink, const std::function<bool(const Sink&)>& holds,
                               std::string& error) {
  const int64_t deadline = Now() + kBoundNanoseconds;
  // There is no pause between reads; each waits for its own round trip. A failed read ends the
  // loop with the error Read set, and `holds` is tested before the deadline, so a late match still
  // counts.
  for (Sink current; Read(sink, current, error);) {
    if (holds(current)) return Now();
    if (Now() > deadline) {
      error = "the change did not reach " + sink + " in time";
      return -1;
    }
  }
  return -1;
}
