// The application directory and watcher against a private PulseAudio
// server, with pacat processes as the applications: streams grouped per
// application and sink, writes that keep each stream's balance, streams that
// end between a listing and a write, and the watcher's events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apps/app_directory.h"
#include "apps/app_watcher.h"
#include "common/level.h"
#include "pulse/pulse_app_info.h"
#include "pulse_server.h"

namespace volknob {
namespace {

using Kind = AppChange::Kind;
using namespace std::chrono_literals;

// Waits until `probe()` holds, for a few seconds at most.
template <typename Probe>
bool Eventually(Probe probe) {
  // 500 probes with 10 ms between them make about five seconds, plus the time the probes
  // themselves take.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (probe()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The sink input of the stream that process `pid` plays, by its index; -1 when none.
int SinkInputOf(pid_t pid) {
  const std::string text = PulseServer::Output("list sink-inputs");
  const std::string heading = "Sink Input #";
  // Both quotes belong to the pattern: without the closing one, pid 12 would also match 123.
  const std::string property = "application.process.id = \"" + std::to_string(pid) + "\"";
  for (size_t at = text.find(heading); at != std::string::npos;) {
    const size_t next = text.find(heading, at + 1);
    // The search is confined to one stream's block, or a property further down would be credited
    // to this heading. For the last block `next` is npos, and substr then takes the rest of the
    // text.
    if (text.substr(at, next - at).find(property) != std::string::npos)
      return std::stoi(text.substr(at + heading.size()));
    at = next;
  }
  return -1;
}

// An application: pacat playing silence on `sink` as `name`, with one more
// stream property where given. It dies with the test process.
class Player {
 public:
  // Returns once the server lists the new stream, so that a test can use index() at once. If the
  // stream does not come in time, index_ is left at -1.
  Player(const std::string& name, const std::string& sink, const std::string& extra = "media.role=music") {
    pid_ = fork();
    if (pid_ == 0) {
      // The kernel sends this signal when the thread that forked ends, so even a crashed test
      // leaves no pacat behind. The setting survives the exec below.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // pacat plays what it reads from standard input. /dev/zero never ends, so the stream lasts
      // until the process is killed, and zero samples are silence.
      freopen("/dev/zero", "r", stdin);
      freopen("/dev/null", "w", stderr);
      const std::string property = "--property=application.name=" + name;
      const std::string device = "--device=" + sink;
      const std::string more = "--property=" + extra;
      // The list of arguments is variadic, so its end has to be a null of pointer type, hence the
      // cast.
      execlp("pacat", "pacat", "--playback", "--raw", property.c_str(), more.c_str(), device.c_str(),
             static_cast<char*>(nullptr));
      // Reached only when the exec failed. _exit, unlike exit, runs none of the handlers and
      // flushes none of the buffers that the child copied from the test process.
      _exit(127);
    }
    // The probe stores each lookup in index_, so the one that succeeds leaves the stream's index
    // there.
    Eventually([this] { return (index_ = SinkInputOf(pid_)) >= 0; });
  }
  ~Player() { Stop(); }
  // Ends the process and waits until its stream is gone from the server.
  void Stop() {
    // Makes a second call do nothing, as when the destructor follows an explicit Stop. It also
    // keeps a failed fork's -1 from kill, which would take it as every process it may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Reaps the child; until then it stays a zombie and its pid stays taken.
    waitpid(pid_, nullptr, 0);
    // The server notices the death of a client on its own time. Tests that list or write right
    // after Stop rely on the stream being gone by then.
    Eventually([this] { return SinkInputOf(pid_) < 0; });
    pid_ = -1;
  }
  int index() const { return index_; }
  pid_t pid() const { return pid_; }
  // Its channels' volumes as pactl prints them, in percent.
  std::vector<int> Percents() const {
    const std::string text = PulseServer::Output("list sink-inputs");
    // The newline ends the number: without it, index 1 would also match the heading of 12.
    const std::string start = "Sink Input #" + std::to_string(index_) + "\n";
    const size_t at = text.find(start);
    std::vector<int> percents;
    if (at == std::string::npos) return percents;
    // The search starts at this stream's heading, so the first "Volume:" found is its own and not
    // that of a stream listed earlier.
    const size_t line = text.find("Volume:", at);
    const std::string volume = text.substr(line, text.find('\n', line) - line);
    // pactl prints each channel as a raw value, a percent and decibels, such as "26214 / 40% /
    // -23.88 dB". Only digits directly before a percent sign count, so this channel gives 40, and
    // a stereo stream gives two numbers.
    const std::regex percent("(\\d+)%");
    for (auto it = std::sregex_iterator(volume.begin(), volume.end(), percent); it != std::sregex_iterator(); ++it) {
      percents.push_back(std::stoi((*it)[1]));
    }
    return percents;
  }

 private:
  pid_t pid_ = -1;
  int index_ = -1;
};

// The result points into `apps`, so it holds only as long as that vector is neither changed nor
// filled again; null when no entry has the id.
const AppState* Find(const std::vector<AppState>& apps, const std::string& id) {
  for (const AppState& app : apps) {
    if (app.id == id) return &app;
  }
  return nullptr;
}

// "NAME|BINARY|PID" as application.name, application.process.binary and
// application.process.id.
PulseAppProperties Properties(const std::string& text) {
  // "Firefox|firefox|10" splits into "Firefox", "firefox" and "10", and "||" into three empty
  // strings. Both bars have to be there; the fourth field stays empty.
  const size_t first = text.find('|');
  const size_t second = text.find('|', first + 1);
  return {text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1), ""};
}

// Who a stream's application is, from what the server tells of the stream
// and its client, as real clients come.
TEST(PulseAppIdentity, EachStreamIsItsApplicationsAndNoOneElses) {
  struct Case {
    // Printed with a failed expectation, to tell which case it was.
    const char* what;
    const char* client;  // null for a stream of no client
    const char* stream;
    const char* media;
    const char* role;
    // Keys made up for streams without a usable name start with #. A real name that starts with #
    // gets a second one, so an application calling itself "#pid:12" cannot take the key of a
    // nameless one with pid 12.
    const char* key;
    const char* name;
  };
  // clang-format off
  const Case cases[] = {
      {"a client and its streams named alike", "Firefox|firefox|10", "Firefox|firefox|10", "Video", "", "Firefox", "Firefox"},
      {"a client that renamed itself since", "After|app|10", "Before|app|10", "x", "", "After", "After"},
      {"a client named after its binary, whose stream gives a name (pw-cat -P)", "pw-cat|pw-cat|11", "Named||", "s.wav", "", "Named", "Named"},
      {"a client named after its binary, and nothing more", "pw-cat|pw-cat|11", "||", "s.wav", "", "pw-cat", "pw-cat"},
      {"a name with an @ in it", "evil@x|app|12", "||", "x", "", "evil@x", "evil@x"},
      {"a name that starts with #", "#pid:12|app|12", "||", "x", "", "##pid:12", "#pid:12"},
      {"a client with no name but its binary", "|app-stream|13", "|app-stream|13", "x", "", "#pid:13", "app-stream"},
      {"a client with neither name nor binary", "||14", "||14", "Nameless", "", "#pid:14", "Nameless"},
      {"nor a media name", "||15", "||", "", "", "#pid:15", "pid 15"},
      {"nor a pid", "||", "||", "Nameless", "", "#client:7", "Nameless"},
      {"no client, and a name of its own", nullptr, "Loop|loop|16", "x", "", "Loop", "Loop"},
      {"no client and no name (a module's loopback)", nullptr, "||", "Loopback of sinkA", "", "#stream:Loopback of sinkA", "Loopback of sinkA"},
      {"an event sound", "Firefox|firefox|10", "Firefox|firefox|10", "bell", "event", "#system-sounds", "System Sounds"},
  };
  // clang-format on
  for (const Case& each : cases) {
    PulseSinkInput input;
    input.index = 3;
    // The client's index, 7, shows up in the one key that has nothing better to go by,
    // "#client:7". PA_INVALID_INDEX is how PulseAudio marks a stream that belongs to no client.
    input.client = each.client != nullptr ? 7 : PA_INVALID_INDEX;
    input.mediaName = each.media;
    input.role = each.role;
    input.properties = Properties(each.stream);
    PulseClient client;
    client.index = 7;
    if (each.client != nullptr) client.properties = Properties(each.client);
    const PulseAppIdentity identity = IdentityOf(input, each.client != nullptr ? &client : nullptr);
    EXPECT_EQ(identity.key, each.key) << each.what;
    EXPECT_EQ(identity.name, each.name) << each.what;
  }
}

// A stream that PipeWire's pulse server reports without a client is found
// its client by the PipeWire id that the stream names.
TEST(PulseAppIdentity, AStreamWithoutAClientFindsItByPipeWiresId) {
  std::map<uint32_t, PulseClient> clients;
  // The index (56) and the PipeWire id (48) differ on purpose: a lookup that confused the two
  // would find nothing.
  clients[56].index = 56;
  clients[56].pipewireId = "48";
  clients[56].properties = {"pw-loopback", "pw-loopback", "28157", ""};
  clients[60].index = 60;
  clients[60].pipewireId = "52";
  PulseSinkInput loopback;
  loopback.pipewireClient = "48";
  // Addresses are compared, so the owner has to be the very element of the map and not a copy of
  // it.
  EXPECT_EQ(OwnerOf(loopback, clients), &clients[56]);
  EXPECT_TRUE(OwnedBy(loopback, clients[56]));
  EXPECT_FALSE(OwnedBy(loopback, clients[60]));
  // An id that neither client has finds no owner, rather than some other client.
  loopback.pipewireClient = "49";
  EXPECT_EQ(OwnerOf(loopback, clients), nullptr);
  // The server's own word goes first.
  PulseSinkInput owned;
  // The index names one client and the PipeWire id the other, so the result shows which of them
  // decides.
  owned.client = 60;
  owned.pipewireClient = "48";
  EXPECT_EQ(OwnerOf(owned, clients), &clients[60]);
  EXPECT_FALSE(OwnedBy(owned, clients[56]));
  // With neither an index nor a PipeWire id set, the stream has no owner.
  PulseSinkInput none;
  EXPECT_EQ(OwnerOf(none, clients), nullptr);
}

// Gives each test a running server and the directory under test. Players are locals of the test
// bodies, so they are stopped before server_ is destroyed.
class AppDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running, so a machine without PulseAudio
    // reports skipped tests and not failed ones.
    if (!PulseInstalled()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(server_.Start());
  }
  PulseServer server_;
  AppDirectory& directory_ = AppDirectory::System();
};

TEST_F(AppDirectoryTest, StreamsMakeOneEntryPerApplicationPerSink) {
  Player first("Alpha", "sinkA");
  Player second("Alpha", "sinkA");
  Player elsewhere("Alpha", "sinkB");
  Player other("Beta", "sinkA");
  // A stream that only meters what plays is no application's.
  Player meter("Meter", "sinkA", "stream.monitor=true");
  // Makes sure that the meter's stream exists; otherwise its absence from the listing would prove
  // nothing.
  ASSERT_GE(meter.index(), 0);
  std::vector<AppState> apps;
  ASSERT_EQ(directory_.List(&apps), AppDirectory::Status::Done);
  // Five streams make three entries: the two Alphas on sinkA share one, Alpha on sinkB and Beta
  // have one each, and the meter has none.
  ASSERT_EQ(apps.size(), 3u);
  const AppState* alpha = Find(apps, "Alpha@sinkA");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->name, "Alpha");
  EXPECT_EQ(alpha->device, "sinkA");
  // The pids are expected in ascending order. The process started first need not have the lower
  // one, since pid numbers wrap around.
  const auto low = static_cast<uint32_t>(std::min(first.pid(), second.pid()));
  const auto high = static_cast<uint32_t>(std::max(first.pid(), second.pid()));
  EXPECT_EQ(alpha->pids, (std::vector<uint32_t>{low, high}));
  EXPECT_NE(alpha->executable.find("pacat"), std::string::npos);
  EXPECT_TRUE(alpha->active);
  EXPECT_FALSE(alpha->muted);
  const AppState* moved = Find(apps, "Alpha@sinkB");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->pids, (std::vector<uint32_t>{static_cast<uint32_t>(elsewhere.pid())}));
  ASSERT_NE(Find(apps, "Beta@sinkA"), nullptr);
}

TEST_F(AppDirectoryTest, WritesSetEveryStreamAndKeepEachOnesBalance) {
  Player left("Alpha", "sinkA");
  Player even("Alpha", "sinkA");
  Player bystander("Alpha", "sinkB");
  ASSERT_TRUE(PulseServer::Pactl("set-sink-input-volume " + std::to_string(left.index()) + " 40% 80%"));
  ASSERT_TRUE(PulseServer::Pactl("set-sink-input-volume " + std::to_string(even.index()) + " 50% 50%"));
  // The level is that of a stream's loudest channel, and the others keep their ratio to it: 40/80
  // is halved to 20/40, while 50/50 becomes 40/40.
  ASSERT_EQ(directory_.SetLevel("Alpha@sinkA", LevelOfWholePercent(40)), AppDirectory::Status::Done);
  EXPECT_EQ(left.Percents(), (std::vector<int>{20, 40}));
  EXPECT_EQ(even.Percents(), (std::vector<int>{40, 40}));
  // The same application on another sink is another entry, so the write leaves it alone.
  EXPECT_EQ(bystander.Percents(), (std::vector<int>{100, 100}));
  AppState state;
  ASSERT_EQ(directory_.Read("Alpha@sinkA", &state), AppDirectory::Status::Done);
  // 40 % is 26214.4 steps of 65536, and the whole step 26214 is 39.9994 %. Plain truncation would
  // make that 39, so the read has to yield the whole percent first.
  EXPECT_EQ(LevelToPercentTruncated(state.level), 40);

  ASSERT_EQ(directory_.SetMute("Alpha@sinkA", true), AppDirectory::Status::Done);
  ASSERT_EQ(directory_.Read("Alpha@sinkA", &state), AppDirectory::Status::Done);
  EXPECT_TRUE(state.muted);
  ASSERT_EQ(directory_.Read("Alpha@sinkB", &state), AppDirectory::Status::Done);
  EXPECT_FALSE(state.muted);
}

TEST_F(AppDirectoryTest, AnEntryWhoseStreamsEndedIsUnknownAndOneWithAStreamLeftIsSet) {
  Player going("Alpha", "sinkA");
  Player staying("Alpha", "sinkA");
  std::vector<AppState> apps;
  // Listed while both streams play, so that the writes below use an id whose set of streams has
  // changed since.
  ASSERT_EQ(directory_.List(&apps), AppDirectory::Status::Done);
  ASSERT_NE(Find(apps, "Alpha@sinkA"), nullptr);
  going.Stop();
  // One remaining stream is enough for the entry to exist and for the write to count as done.
  ASSERT_EQ(directory_.SetLevel("Alpha@sinkA", LevelOfWholePercent(30)), AppDirectory::Status::Done);
  EXPECT_EQ(staying.Percents(), (std::vector<int>{30, 30}));
  staying.Stop();
  AppState state;
  EXPECT_EQ(directory_.Read("Alpha@sinkA", &state), AppDirectory::Status::UnknownApp);
  EXPECT_EQ(directory_.SetLevel("Alpha@sinkA", 0.5f), AppDirectory::Status::UnknownApp);
  EXPECT_EQ(directory_.SetMute("Alpha@sinkA", true), AppDirectory::Status::UnknownApp);
  // With the server gone the answer is Unavailable, which is distinct from the UnknownApp of a
  // server that answers but has no such entry.
  server_.Stop();
  EXPECT_EQ(directory_.List(&apps), AppDirectory::Status::Unavailable);
}

// A filter's stream (module-virtual-sink's, whose volume is its own sink's)
// is there, but PulseAudio refuses volume writes to it: a refusal, not an
// unknown entry. Its mute it takes.
TEST_F(AppDirectoryTest, AWriteEveryStreamRefusesIsRefusedNotUnknown) {
  ASSERT_TRUE(PulseServer::Pactl("load-module module-virtual-sink master=sinkA sink_name=filtered"));
  std::vector<AppState> apps;
  // Lists again until the filter's stream shows up. The lambda fills `apps` by reference, so the
  // last listing is the one used below.
  ASSERT_TRUE(Eventually([&] { return directory_.List(&apps) == AppDirectory::Status::Done && !apps.empty(); }));
  ASSERT_EQ(apps.size(), 1u);
  const std::string id = apps.front().id;
  EXPECT_EQ(directory_.SetLevel(id, LevelOfWholePercent(30)), AppDirectory::Status::WriteRefused);
  AppState state;
  ASSERT_EQ(directory_.Read(id, &state), AppDirectory::Status::Done);
  // The refused write has left the volume where it was.
  EXPECT_EQ(LevelToPercentTruncated(state.level), 100);
  EXPECT_EQ(directory_.SetMute(id, true), AppDirectory::Status::Done);
}

// Hands changes from the watcher's thread to the test's. Nothing is lost between two waits,
// because changes are kept in a list and WaitFor reads on from where it last stopped.
class RecordingSink final : public AppChangeSink {
 public:
  // Watcher thread.
  void OnChange(const AppChange& change) override {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back(change);
    arrived_.notify_all();
  }

  // Waits for a change after the last one found that matches; returns it,
  // or fails the test.
  template <typename Match>
  AppChange WaitFor(const char* what, Match match) {
    std::unique_lock<std::mutex> lock(mutex_);
    // What a timed-out wait returns: a change with an empty application, so that the test can go
    // on to its other expectations.
    AppChange found{Kind::ServerLost, {}};
    // The predicate is also checked before the first wait, so a change that came before the call
    // is found at once.
    const bool seen = arrived_.wait_for(lock, 5s, [&] {
      for (; next_ < changes_.size(); ++next_) {
        if (match(changes_[next_])) {
          // Moves past the match, so that the next wait cannot find it again. Changes skipped on
          // the way are passed for good, so waits have to follow the order of the events.
          found = changes_[next_++];
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no change: " << what;
    return found;
  }

 private:
  // Guards both changes_ and next_.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<AppChange> changes_;
  size_t next_ = 0;
};

TEST_F(AppDirectoryTest, TheWatcherReportsStreamsComingChangingAndGoingAndAServerRestart) {
  // Declared before the watcher and so destroyed after it, since the watcher's thread calls into
  // it.
  RecordingSink sink;
  Player before("Alpha", "sinkA");
  auto watcher = AppWatcher::Start(sink);
  ASSERT_NE(watcher, nullptr);
  // The id is kept as a bare pointer, which is fine for the string literals passed here.
  const auto of = [](Kind kind, const char* id) {
    return [kind, id](const AppChange& change) { return change.kind == kind && change.app.id == id; };
  };

  // Held by pointer so that the stream can be ended in the middle of the test, by the reset below.
  auto player = std::make_unique<Player>("Beta", "sinkB");
  AppChange change = sink.WaitFor("Beta added", of(Kind::Added, "Beta@sinkB"));
  EXPECT_EQ(change.app.pids, (std::vector<uint32_t>{static_cast<uint32_t>(player->pid())}));
  EXPECT_EQ(change.app.device, "sinkB");

  // The entry's level is the louder channel's, so 10 % and 20 % are reported as 20.
  PulseServer::Pactl("set-sink-input-volume " + std::to_string(before.index()) + " 10% 20%");
  change = sink.WaitFor("Alpha at 20", [](const AppChange& c) {
    return c.kind == Kind::Changed && c.app.id == "Alpha@sinkA" && LevelToPercentTruncated(c.app.level) == 20;
  });
  PulseServer::Pactl("set-sink-input-mute " + std::to_string(before.index()) + " 1");
  change = sink.WaitFor("Alpha muted", of(Kind::Changed, "Alpha@sinkA"));
  EXPECT_TRUE(change.app.muted);
  // A stream moved to another sink leaves one entry for another.
  PulseServer::Pactl("move-sink-input " + std::to_string(before.index()) + " sinkB");
  // The removal is reported before the addition. Waiting for them the other way round would skip
  // the removal and then time out.
  sink.WaitFor("Alpha on sinkA gone", of(Kind::Removed, "Alpha@sinkA"));
  change = sink.WaitFor("Alpha on sinkB", of(Kind::Added, "Alpha@sinkB"));
  EXPECT_TRUE(change.app.muted);

  Player second("Beta", "sinkB");
  // A further stream of an application already on the sink changes its entry and adds none; the
  // two pids tell this change from others.
  sink.WaitFor("Beta's second stream", [](const AppChange& c) {
    return c.kind == Kind::Changed && c.app.id == "Beta@sinkB" && c.app.pids.size() == 2;
  });
  player.reset();
  const std::vector<uint32_t> left{static_cast<uint32_t>(second.pid())};
  // One stream is left, so the entry changes to that stream's pid; it is removed only after the
  // last one ends.
  sink.WaitFor("Beta's first stream gone", [&left](const AppChange& c) {
    return c.kind == Kind::Changed && c.app.id == "Beta@sinkB" && c.app.pids == left;
  });
  second.Stop();
  sink.WaitFor("Beta removed", of(Kind::Removed, "Beta@sinkB"));

  server_.Stop();
  // Only the kind is compared, since losing the server concerns no single application.
  sink.WaitFor("the server lost", [](const AppChange& c) { return c.kind == Kind::ServerLost; });
  ASSERT_TRUE(server_.Start());
  Player after("Gamma", "sinkA");
  // The same watcher has to find the restarted server by itself; nothing here starts it again.
  sink.WaitFor("the server back", [](const AppChange& c) { return c.kind == Kind::ServerBack; });
  sink.WaitFor("Gamma added", of(Kind::Added, "Gamma@sinkA"));
}

}  // namespace
}  // namespace volknob
