// A libpulse client with a kept connection for the xkeys tool: it makes a
// change as another program would and returns once the server has
// acknowledged it, or reads a sink back. Every wait is bounded.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <string>

class SoundServer {
 public:
  struct Sink {
    std::string name;
    pa_volume_t volume = 0;  // the loudest channel
    bool muted = false;
  };

  SoundServer() = default;
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  ~SoundServer();

  // Connects to the server that libpulse finds (PULSE_SERVER and the like).
  bool Connect(std::string& error);

  // Each returns the CLOCK_MONOTONIC nanoseconds at which the acknowledgement
  // arrived, or -1 with `error` set. `sink` is a name or @DEFAULT_SINK@.
  int64_t SetVolume(const std::string& sink, pa_volume_t volume, std::string& error);
  int64_t SetMute(const std::string& sink, bool muted, std::string& error);
  int64_t SetDefault(const std::string& sink, std::string& error);

  bool Read(const std::string& sink, Sink& out, std::string& error);
  // Reads `sink` until `holds` is true of it; the time it first was, or -1.
  int64_t AwaitSink(const std::string& sink, const std::function<bool(const Sink&)>& holds, std::string& error);

 private:
  struct Reply {
    bool done = false;
    bool ok = false;
    int64_t at = -1;
    Sink sink;
    uint8_t channels = 0;
  };

  static void OnSuccess(pa_context* context, int success, void* userdata);
  static void OnSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata);

  // Runs the loop until `reply` is done or the bound passes.
  bool Await(pa_operation* operation, Reply& reply, std::string& error);
  bool RunUntilReadyOrFailed();
  int64_t Acknowledged(pa_operation* operation, Reply& reply, std::string& error);

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};
