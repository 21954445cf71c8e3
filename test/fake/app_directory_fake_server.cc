// Every application on the fake platform: the streams held by the fake
// audio server ($VOLKNOB_FAKE_DIR/audio, test/fake/server.js), grouped into
// entries by the shipped GroupIntoApps. Each call lists the streams afresh
// and acts on those whose entry has the id.
//
// Each call opens a connection of its own, so that threads share nothing; a
// server that does not accept is the audio system missing.
#include <string>
#include <utility>
#include <vector>

#include "apps/app_directory.h"
#include "apps/app_streams.h"
#include "device_record.h"
#include "line_connection.h"

namespace volknob {
namespace {

// Long enough for a loaded machine; the fake server answers at once.
constexpr int kReplyTimeoutMilliseconds = 2000;

using Status = AppDirectory::Status;

// One call's connection. Any thread.
class Requests {
 public:
  explicit Requests(const std::string& socketPath) { connection_.Connect(socketPath); }

  // True with the server's reply.
  bool Ask(const std::string& request, std::string* reply) {
    return connection_.Send(request) &&
           connection_.ReadLine(reply, kReplyTimeoutMilliseconds) == LineConnection::Read::Line;
  }

  // Every stream there is now.
  bool Streams(std::vector<AppStream>* streams) {
    std::string reply;
    if (!Ask("streams", &reply)) return false;
    for (const std::string& word : SplitWords(reply)) {
      AppStream stream;
      if (!ParseStreamRecord(word, &stream)) return false;
      streams->push_back(std::move(stream));
    }
    return true;
  }

  // Sends "REQUEST KEY VALUE" for every stream of the entry `id`. A stream
  // that ended since the listing is passed over; none left is UnknownApp.
  Status SetEach(const std::string& id, const std::string& request, const std::string& value) {
    std::vector<AppStream> streams;
    if (!Streams(&streams)) return Status::Unavailable;
    bool set = false;
    for (const AppStream& stream : streams) {
      if (AppEntryId(stream) != id) continue;
      std::string line = request;
      line.append(" ").append(stream.key).append(" ").append(value);
      std::string reply;
      if (!Ask(line, &reply)) return Status::Unavailable;
      if (reply == "ok") set = true;
    }
    return set ? Status::Done : Status::UnknownApp;
  }

 private:
  LineConnection connection_;
};

class ServerAppDirectory final : public AppDirectory {
 public:
  explicit ServerAppDirectory(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  // Any thread.
  Status List(std::vector<AppState>* apps) override {
    std::vector<AppStream> streams;
    if (!Requests(socketPath_).Streams(&streams)) return Status::Unavailable;
    *apps = GroupIntoApps(streams);
    return Status::Done;
  }

  // Any thread.
  Status Read(const std::string& id, AppState* state) override {
    std::vector<AppState> apps;
    if (List(&apps) != Status::Done) return Status::Unavailable;
    for (AppState& app : apps) {
      if (app.id == id) {
        *state = std::move(app);
        return Status::Done;
      }
    }
    return Status::UnknownApp;
  }

  // Any thread. A stream has one channel here, so there is no balance to keep.
  Status SetLevel(const std::string& id, float level) override {
    return Requests(socketPath_).SetEach(id, "set-stream-level", HexFromLevel(level));
  }

  // Any thread.
  Status SetMute(const std::string& id, bool muted) override {
    return Requests(socketPath_).SetEach(id, "set-stream-mute", muted ? "1" : "0");
  }

  // Its levels are floats up to full scale, as Windows keeps them.
  int32_t HighestPercent() const override { return 100; }

 private:
  const std::string socketPath_;  // empty when VOLKNOB_FAKE_DIR is unset, which fails the connection
};

}  // namespace

AppDirectory& AppDirectory::System() {
  // Built on the first call, which is on the JavaScript thread, where the
  // environment may be read. Never destroyed: a watcher thread may still use
  // it while the process exits and runs the static destructors.
  static ServerAppDirectory* const directory = new ServerAppDirectory(FakeServerSocket("audio"));
  return *directory;
}

}  // namespace volknob
