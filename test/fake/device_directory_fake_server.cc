// Every device of the fake platform: the list held by the fake audio server
// ($VOLKNOB_FAKE_DIR/audio, test/fake/server.js), whose default output is
// also the device of the fake endpoint (endpoint_fake_server.cc).
//
// Each request opens a connection of its own, so that threads share
// nothing; a server that does not accept is the audio system missing.
#include <string>
#include <utility>
#include <vector>

#include "device_record.h"
#include "devices/device_directory.h"
#include "line_connection.h"

namespace volknob {
namespace {

// Long enough for a loaded machine; the fake server answers at once.
constexpr int kReplyTimeoutMilliseconds = 2000;

using Status = DeviceDirectory::Status;

class ServerDeviceDirectory final : public DeviceDirectory {
 public:
  explicit ServerDeviceDirectory(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  // Any thread.
  Status List(std::vector<DeviceState>* devices) override {
    std::string reply;
    if (!Ask("list", &reply)) return Status::Unavailable;
    std::vector<DeviceState> listed;
    for (const std::string& word : SplitWords(reply)) {
      DeviceState device;
      if (!ParseDeviceRecord(word, &device)) return Status::Unavailable;
      listed.push_back(std::move(device));
    }
    *devices = std::move(listed);
    return Status::Done;
  }

  // Any thread.
  Status Read(const DeviceSelector& device, DeviceState* state) override {
    std::string reply;
    if (!Ask("read " + SelectorWord(device), &reply)) return Status::Unavailable;
    if (reply == "unknown") return Status::UnknownDevice;
    return ParseDeviceRecord(reply, state) ? Status::Done : Status::Unavailable;
  }

  // Any thread.
  Status SetLevel(const DeviceSelector& device, float level) override {
    return Done("set-device-level " + SelectorWord(device) + " " + HexFromLevel(level));
  }

  // Any thread.
  Status SetMute(const DeviceSelector& device, bool muted) override {
    return Done("set-device-mute " + SelectorWord(device) + (muted ? " 1" : " 0"));
  }

  // Any thread.
  Status SetDefault(const std::string& id) override { return Done("set-default " + SelectorWord({id})); }

  // Its levels are floats up to full scale, as Windows keeps them.
  int32_t HighestPercent() const override { return 100; }

 private:
  // Any thread. True with the server's reply.
  bool Ask(const std::string& request, std::string* reply) const {
    LineConnection connection;
    return connection.Connect(socketPath_) && connection.Send(request) &&
           connection.ReadLine(reply, kReplyTimeoutMilliseconds) == LineConnection::Read::Line;
  }

  // Any thread. The status of a request answered with ok or unknown.
  Status Done(const std::string& request) const {
    std::string reply;
    if (!Ask(request, &reply)) return Status::Unavailable;
    if (reply == "unknown") return Status::UnknownDevice;
    return reply == "ok" ? Status::Done : Status::Unavailable;
  }

  const std::string socketPath_;  // empty when VOLKNOB_FAKE_DIR is unset, which fails the connection
};

}  // namespace

DeviceDirectory& DeviceDirectory::System() {
  // Built on the first call, which is on the JavaScript thread, where the
  // environment may be read. Never destroyed: a watcher thread may still use
  // it while the process exits and runs the static destructors.
  static ServerDeviceDirectory* const directory = new ServerDeviceDirectory(FakeServerSocket("audio"));
  return *directory;
}

}  // namespace volknob
