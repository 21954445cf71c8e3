// The default playback device of the fake platform: the default output of
// the fake audio server ($VOLKNOB_FAKE_DIR/audio, test/fake/server.js), the
// same device that the fake device directory lists as the default, so that
// every process and thread of a test run shares one device that the JS
// suite's controller sets and reads.
//
// Each handle is one connection, opened by OpenEndpointVolume and closed by
// Release, as a handle to a real device is a reference to it. The level
// travels as the bits of the float, so the server stores it exactly. A
// request that fails (the device gone, the server gone) marks the handle.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "endpoint/endpoint.h"
#include "line_connection.h"

namespace volknob {
namespace {

// Long enough for a loaded machine; the fake server answers at once.
constexpr int kReplyTimeoutMilliseconds = 2000;

// One connection to the server; used by one thread at a time.
class ServerVolume final : public EndpointVolume {
 public:
  // Any thread. True once the server has accepted the connection and reports a device.
  bool Open(const std::string& socketPath) {
    std::string reply;
    if (!connection_.Connect(socketPath)) unreachable_ = true;
    return !unreachable_ && Ask("open", &reply) && reply == "ok";
  }

  // Any thread.
  bool GetMasterVolumeLevelScalar(float* level) override {
    std::string reply;
    if (!Ask("get-level", &reply)) return false;
    const uint32_t bits = static_cast<uint32_t>(strtoul(reply.c_str(), nullptr, 16));
    std::memcpy(level, &bits, sizeof bits);
    return true;
  }
  // Any thread.
  void SetMasterVolumeLevelScalar(float level) override {
    uint32_t bits = 0;
    std::memcpy(&bits, &level, sizeof bits);
    char request[32];
    snprintf(request, sizeof request, "set-level %08x", bits);
    std::string reply;
    Ask(request, &reply);
  }
  // Any thread.
  void GetMute(int32_t* muted) override {
    std::string reply;
    if (Ask("get-mute", &reply)) *muted = static_cast<int32_t>(strtol(reply.c_str(), nullptr, 10));
  }
  // Any thread.
  void SetMute(int32_t muted) override {
    std::string reply;
    Ask("set-mute " + std::to_string(muted), &reply);
  }
  // Any thread.
  bool DeviceMissing() const override { return failed_; }
  // Any thread.
  Absence WhyMissing() const override { return unreachable_ ? Absence::NoAudioSystem : Absence::NoDevice; }
  // Any thread.
  void Release() override { delete this; }

  // Any thread. True with the server's reply, false when it failed the request or is gone.
  bool Ask(const std::string& request, std::string* reply) {
    const bool answered = connection_.Send(request) &&
                          connection_.ReadLine(reply, kReplyTimeoutMilliseconds) == LineConnection::Read::Line;
    const bool done = answered && *reply != "fail";
    if (!answered) unreachable_ = true;
    if (!done) failed_ = true;
    return done;
  }

 private:
  LineConnection connection_;
  bool failed_ = false;
  bool unreachable_ = false;  // the server was not there, or did not answer
};

class ServerEndpoint final : public Endpoint {
 public:
  explicit ServerEndpoint(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  // Any thread.
  EndpointVolumeHandle OpenEndpointVolume(Absence* absence) override {
    auto* volume = new ServerVolume();
    EndpointVolumeHandle handle(volume);
    if (!volume->Open(socketPath_)) return NoEndpointVolume(absence, volume->WhyMissing());
    return handle;
  }

 private:
  const std::string socketPath_;
};

// Built while the module loads, on the JavaScript thread, so the environment
// is read there and only once: the first use may be on a listener thread.
// Never destroyed: a listener thread may still use it while the process
// exits and runs the static destructors.
ServerEndpoint* const fakeEndpoint = new ServerEndpoint(FakeServerSocket("audio"));

}  // namespace

Endpoint& Endpoint::System() { return *fakeEndpoint; }

}  // namespace volknob
