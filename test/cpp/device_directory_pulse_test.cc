// The device directory against a private PulseAudio server with two sinks
// and a source, changed from outside with pactl as a user's mixer would.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/device_directory.h"
#include "volume/level.h"

namespace volknob {
namespace {

using Status = DeviceDirectory::Status;

// A private server in its own runtime folder; it dies with the test process.
class PulseServer {
 public:
  PulseServer() {
    char dir[] = "/tmp/volknob-pulse-test-XXXXXX";
    runtimeDir_ = mkdtemp(dir);
    setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    setenv("HOME", runtimeDir_.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + runtimeDir_ + "/pulse/native").c_str(), 1);
  }
  ~PulseServer() {
    Stop();
    Run("rm -rf '" + runtimeDir_ + "'");
  }

  bool Start() {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      freopen("/dev/null", "w", stderr);
      execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=sinkA",
             "--load=module-null-sink sink_name=sinkB sink_properties=device.description=Zwei\xC3\xA9",
             "--load=module-null-source source_name=micA", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int attempt = 0; attempt < 250; ++attempt) {
      if (Pactl("set-default-sink sinkA")) return Pactl("set-default-source micA");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }

  static bool Pactl(const std::string& arguments) { return Run("pactl " + arguments + " >/dev/null 2>&1"); }
  static std::string Output(const std::string& arguments) {
    std::string text;
    if (FILE* pipe = popen(("pactl " + arguments + " 2>/dev/null").c_str(), "r")) {
      char buffer[256];
      while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
      pclose(pipe);
    }
    return text;
  }

 private:
  static bool Run(const std::string& command) { return system(command.c_str()) == 0; }
  std::string runtimeDir_;
  pid_t pid_ = -1;
};

bool PulseInstalled() { return system("command -v pulseaudio >/dev/null 2>&1") == 0; }

class DeviceDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseInstalled()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(server_.Start());
  }
  PulseServer server_;
  DeviceDirectory& directory_ = DeviceDirectory::System();
};

const DeviceState* Find(const std::vector<DeviceState>& devices, const std::string& id) {
  for (const DeviceState& device : devices) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

TEST_F(DeviceDirectoryTest, ListsOutputsAndInputsWithoutMonitors) {
  PulseServer::Pactl("set-sink-volume sinkB 37%");
  PulseServer::Pactl("set-sink-mute sinkB 1");
  std::vector<DeviceState> devices;
  ASSERT_EQ(directory_.List(&devices), Status::Done);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].kind, DeviceKind::Output);
  EXPECT_EQ(devices[2].kind, DeviceKind::Input);
  const DeviceState* a = Find(devices, "sinkA");
  const DeviceState* b = Find(devices, "sinkB");
  const DeviceState* mic = Find(devices, "micA");
  ASSERT_TRUE(a && b && mic);
  EXPECT_TRUE(a->isDefault);
  EXPECT_FALSE(b->isDefault);
  EXPECT_TRUE(mic->isDefault);
  EXPECT_EQ(b->name, "Zwei\xC3\xA9");
  EXPECT_EQ(LevelToPercentTruncated(b->level), 37);
  EXPECT_TRUE(b->muted);
  for (const DeviceState& device : devices) EXPECT_EQ(device.id.find(".monitor"), std::string::npos) << device.id;
}

TEST_F(DeviceDirectoryTest, ReadsAndWritesAnyDeviceByIdOrTheDefaultOfAKind) {
  struct Case {
    DeviceSelector device;
    const char* pactlName;
    const char* pactlKind;
  };
  const Case cases[] = {
      {{"sinkB", DeviceKind::Output}, "sinkB", "sink"},
      {{"micA", DeviceKind::Output}, "micA", "source"},  // the id decides, not the kind
      {{"", DeviceKind::Output}, "sinkA", "sink"},
      {{"", DeviceKind::Input}, "micA", "source"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(directory_.SetLevel(c.device, PercentToLevel(42)), Status::Done) << c.pactlName;
    ASSERT_EQ(directory_.SetMute(c.device, true), Status::Done) << c.pactlName;
    const std::string kind = c.pactlKind;
    EXPECT_NE(PulseServer::Output("get-" + kind + "-volume " + c.pactlName).find(" 42% "), std::string::npos)
        << c.pactlName;
    EXPECT_NE(PulseServer::Output("get-" + kind + "-mute " + c.pactlName).find("yes"), std::string::npos);
    DeviceState state;
    ASSERT_EQ(directory_.Read(c.device, &state), Status::Done);
    EXPECT_EQ(state.id, c.pactlName);
    EXPECT_EQ(LevelToPercentTruncated(state.level), 42);
    EXPECT_TRUE(state.muted);
    ASSERT_EQ(directory_.SetMute(c.device, false), Status::Done);
  }
}

TEST_F(DeviceDirectoryTest, AWriteKeepsTheBalance) {
  PulseServer::Pactl("set-sink-volume sinkB 80% 40%");
  ASSERT_EQ(directory_.SetLevel({"sinkB", DeviceKind::Output}, PercentToLevel(40)), Status::Done);
  const std::string volume = PulseServer::Output("get-sink-volume sinkB");
  EXPECT_NE(volume.find(" 40% "), std::string::npos) << volume;
  EXPECT_NE(volume.find(" 20% "), std::string::npos) << volume;
}

TEST_F(DeviceDirectoryTest, UnknownIdsAndAMissingServerAreTold) {
  DeviceState state;
  for (const char* id : {"nosuch", "sinkA.monitor", "@DEFAULT_SINK@x"}) {
    EXPECT_EQ(directory_.Read({id, DeviceKind::Output}, &state), Status::UnknownDevice) << id;
    EXPECT_EQ(directory_.SetLevel({id, DeviceKind::Output}, 0.5f), Status::UnknownDevice) << id;
  }
  server_.Pause();
  const auto started = std::chrono::steady_clock::now();
  std::vector<DeviceState> devices;
  EXPECT_EQ(directory_.List(&devices), Status::Unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  server_.Resume();
  server_.Stop();
  EXPECT_EQ(directory_.Read({"sinkA", DeviceKind::Output}, &state), Status::Unavailable);
  ASSERT_TRUE(server_.Start());
  EXPECT_EQ(directory_.Read({"sinkA", DeviceKind::Output}, &state), Status::Done);
}

}  // namespace
}  // namespace volknob
