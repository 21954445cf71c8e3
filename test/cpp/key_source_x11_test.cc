// The X11 key source against a private Xvfb per test. A second connection
// injects key presses through XTest and plays the other program that holds
// a key.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "listener/key_source.h"
#include "listener/press_debounce.h"
#include "listener/server_timeline.h"

namespace volknob {
namespace {

using Kind = KeyMessage::Kind;
using namespace std::chrono_literals;

constexpr uint32_t kRaiseVolume = 0x1008FF13;
constexpr uint32_t kLowerVolume = 0x1008FF11;
constexpr uint32_t kMute = 0x1008FF12;
constexpr uint32_t kCapsLock = 0xFFE5;
constexpr uint32_t kNumLock = 0xFF7F;

struct Key {
  const char* name;
  int id;
  uint32_t virtualKey;
  uint32_t keysym;
};
// The order in which the listener registers them.
const Key kKeys[] = {
    {"up", 1, kVolumeUpKey, kRaiseVolume},
    {"down", 2, kVolumeDownKey, kLowerVolume},
    {"mute", 3, kVolumeMuteKey, kMute},
};

std::string KeyName(const testing::TestParamInfo<Key>& info) { return info.param.name; }

bool XvfbInstalled() {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/Xvfb";
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

int CountEntries(const char* path) {
  int count = 0;
  DIR* dir = opendir(path);
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

int OpenFds() {
  return CountEntries("/proc/self/fd") - 1;  // the directory's own fd
}

// The process's threads. A thread run to its end first, so that a runtime
// that starts a helper thread of its own at the first thread start (TSan's)
// has done so before the count is taken as a baseline.
int Threads() {
  std::thread([] {}).join();
  return CountEntries("/proc/self/task");
}

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// Xauthority entry families.
constexpr uint16_t kFamilyLocal = 256;
constexpr uint16_t kFamilyWild = 65535;

struct AuthorityEntry {
  uint16_t family;
  std::string address;
  std::string display;  // the display number as text; empty for any
  std::string protocol;
  std::string data;
};

// Writes an Xauthority file: per entry the family, then address, display,
// protocol and data, each after its 16-bit length, all big-endian; less
// `cutBytes` at the end.
void WriteAuthority(const std::string& path, const std::vector<AuthorityEntry>& entries, size_t cutBytes = 0) {
  std::string bytes;
  const auto count = [&bytes](size_t value) {
    bytes += static_cast<char>(value >> 8 & 0xff);
    bytes += static_cast<char>(value & 0xff);
  };
  const auto field = [&bytes, &count](const std::string& value) {
    count(value.size());
    bytes += value;
  };
  for (const AuthorityEntry& entry : entries) {
    count(entry.family);
    field(entry.address);
    field(entry.display);
    field(entry.protocol);
    field(entry.data);
  }
  bytes.resize(bytes.size() - std::min(cutBytes, bytes.size()));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string RandomCookie() {
  std::string cookie(16, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(&cookie[0], static_cast<std::streamsize>(cookie.size()));
  return cookie;
}

// A private X server that takes only clients with its cookie. It dies with
// the test process even when the test crashes (PR_SET_PDEATHSIG).
class Xvfb {
 public:
  ~Xvfb() {
    Stop();
    if (!directory_.empty()) {
      unlink(authority().c_str());
      unlink((directory_ + "/client").c_str());
      rmdir(directory_.c_str());
    }
  }

  // Starts the server, also on TCP when asked, and points DISPLAY and
  // XAUTHORITY at it. A resetting server resets as its last client leaves,
  // as X servers do unless started with -noreset.
  bool Start(bool tcp = false, bool resetting = false) {
    char directory[] = "/tmp/volknob-x11-test-XXXXXX";
    if (mkdtemp(directory) == nullptr) return false;
    directory_ = directory;
    cookie_ = RandomCookie();
    WriteAuthority(authority(), {{kFamilyWild, "", "", "MIT-MAGIC-COOKIE-1", cookie_}});
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      fcntl(fds[1], F_SETFD, 0);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      const std::string file = authority();
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), tcp ? "-listen" : "-nolisten", "tcp", "-auth", file.c_str(),
             resetting ? static_cast<char*>(nullptr) : "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    for (;;) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (poll(&pfd, 1, 10000) <= 0) break;
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("XAUTHORITY", authority().c_str(), 1);
    return true;
  }

  // Any thread. The server dies at once, as a crashed one would; the socket
  // and lock file it would have removed are removed here.
  void Kill() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    const std::string number = display_.substr(1);
    unlink(("/tmp/.X11-unix/X" + number).c_str());
    unlink(("/tmp/.X" + number + "-lock").c_str());
  }

  // Ends the server the usual way, and at once if it does not go in time.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pid_ <= 0) return;
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        usleep(10000);
      }
    }
    Kill();
  }
  void Signal(int signal) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ > 0) kill(pid_, signal);
  }
  const std::string& display() const { return display_; }
  std::string number() const { return display_.substr(1); }
  // The file the server reads its cookie from; clients find it there too.
  std::string authority() const { return directory_ + "/Xauthority"; }
  // A place for a client's own Xauthority file.
  std::string clientAuthority() const { return directory_ + "/client"; }
  const std::string& cookie() const { return cookie_; }

 private:
  std::mutex mutex_;
  pid_t pid_ = -1;
  std::string display_;
  std::string directory_;
  std::string cookie_;
};

// Another client of the server: injects keys through XTest, holds grabs and
// edits the keymap.
class Client {
 public:
  Client() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_) != 0) return;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    root_ = xcb_setup_roots_iterator(setup).data->root;
    min_ = setup->min_keycode;
    max_ = setup->max_keycode;
    ReadKeymap();
  }
  ~Client() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }

  std::vector<xcb_keycode_t> Keycodes(uint32_t keysym) const {
    std::vector<xcb_keycode_t> out;
    for (size_t i = 0; i < keysyms_.size(); ++i) {
      const auto code = static_cast<xcb_keycode_t>(min_ + i / perKeycode_);
      if (keysyms_[i] == keysym && (out.empty() || out.back() != code)) out.push_back(code);
    }
    return out;
  }
  xcb_keycode_t Keycode(uint32_t keysym) const {
    const std::vector<xcb_keycode_t> codes = Keycodes(keysym);
    return codes.empty() ? 0 : codes.front();
  }
  // A keycode without any keysym, for adding one.
  xcb_keycode_t SpareKeycode() const {
    for (int code = max_; code >= min_; --code) {
      bool empty = true;
      for (int j = 0; j < perKeycode_; ++j) empty = empty && keysyms_[(code - min_) * perKeycode_ + j] == 0;
      if (empty) return static_cast<xcb_keycode_t>(code);
    }
    return 0;
  }

  void Press(xcb_keycode_t code) { Fake(XCB_KEY_PRESS, code); }
  void Release(xcb_keycode_t code) { Fake(XCB_KEY_RELEASE, code); }
  void Tap(xcb_keycode_t code) {
    Press(code);
    Release(code);
  }
  void TapKey(uint32_t keysym) { Tap(Keycode(keysym)); }

  // Grabs the key (its first keycode) with each of `modifiers`; true when all were granted.
  bool Grab(uint32_t keysym, const std::vector<uint16_t>& modifiers) {
    std::vector<xcb_void_cookie_t> cookies;
    for (const xcb_keycode_t code : Keycodes(keysym)) {
      for (const uint16_t mods : modifiers) {
        cookies.push_back(xcb_grab_key_checked(c_, 0, root_, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      }
    }
    bool granted = !cookies.empty();
    for (const xcb_void_cookie_t cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(c_, cookie)) {
        granted = false;
        free(error);
      }
    }
    return granted;
  }
  bool GrabAllVariants(uint32_t keysym) {
    return Grab(keysym, {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2});
  }

  // Gives `code` exactly one keysym (0 for none).
  void SetKeysym(xcb_keycode_t code, uint32_t keysym) {
    std::vector<xcb_keysym_t> row(static_cast<size_t>(perKeycode_), 0);
    row[0] = keysym;
    xcb_change_keyboard_mapping(c_, 1, code, static_cast<uint8_t>(perKeycode_), row.data());
    Sync();
    ReadKeymap();
  }

  uint16_t ModifierState() {
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    const uint16_t mask = reply != nullptr ? reply->mask : 0;
    free(reply);
    return mask;
  }

  void Sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  void Fake(uint8_t type, xcb_keycode_t code) {
    xcb_test_fake_input(c_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    Sync();
  }
  void ReadKeymap() {
    xcb_get_keyboard_mapping_reply_t* map =
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min_, max_ - min_ + 1), nullptr);
    if (map == nullptr) return;
    perKeycode_ = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
    free(map);
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  int min_ = 0;
  int max_ = 0;
  int perKeycode_ = 1;
  std::vector<uint32_t> keysyms_;
};

// Ends a wait that takes far too long, so a broken source fails the test
// instead of hanging it: first with a quit request, then by killing the server.
class Watchdog {
 public:
  Watchdog(KeySource& source, Xvfb& server)
      : thread_([this, &source, &server] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (changed_.wait_for(lock, 5s, [this] { return done_; })) return;
          fired_ = true;
          source.PostQuit();
          if (changed_.wait_for(lock, 3s, [this] { return done_; })) return;
          server.Kill();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

class X11KeySourceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server_.Start(listenOnTcp_, resetting_)) << "Xvfb did not start";
    client_ = std::make_unique<Client>();
    ASSERT_TRUE(client_->ok());
    source_ = KeySource::Create();
  }
  void TearDown() override {
    source_.reset();
    client_.reset();
    server_.Stop();
  }

  // What the listener thread does first.
  void AttachAndRegister() {
    source_->AttachToCurrentThread();
    for (const Key& key : kKeys) ASSERT_TRUE(source_->RegisterHotKey(key.id, key.virtualKey)) << key.name;
  }

  KeyMessage Next() {
    Watchdog watchdog(*source_, server_);
    const KeyMessage message = source_->GetMessage();
    EXPECT_FALSE(watchdog.fired()) << "GetMessage did not return";
    return message;
  }

  // The next message that is not Other.
  KeyMessage NextNotOther() {
    for (;;) {
      const KeyMessage message = Next();
      if (message.kind != Kind::Other) return message;
    }
  }

  bool listenOnTcp_ = false;
  bool resetting_ = false;
  Xvfb server_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<KeySource> source_;
};

class EachKey : public X11KeySourceTest, public testing::WithParamInterface<Key> {};

TEST_P(EachKey, PressIsItsHotKeyAndReleaseIsOther) {
  AttachAndRegister();
  const xcb_keycode_t code = client_->Keycode(GetParam().keysym);
  ASSERT_NE(code, 0) << "the Xvfb keymap lacks the key";
  client_->Press(code);
  // The first XTest event also switches the core keyboard to the XTest
  // device, which the server announces with MappingNotify events (Other).
  KeyMessage message = NextNotOther();
  EXPECT_EQ(message.kind, Kind::HotKey);
  EXPECT_EQ(message.id, static_cast<uint64_t>(GetParam().id));
  client_->Release(code);
  message = Next();
  EXPECT_EQ(message.kind, Kind::Other);
  source_->ReleaseKeys();
}

TEST_P(EachKey, KeyHeldByAnotherClientFailsOnlyThatKey) {
  Client holder;
  ASSERT_TRUE(holder.GrabAllVariants(GetParam().keysym));
  source_->AttachToCurrentThread();
  for (const Key& key : kKeys) {
    EXPECT_EQ(source_->RegisterHotKey(key.id, key.virtualKey), key.id != GetParam().id) << key.name;
    if (key.id == GetParam().id) EXPECT_EQ(source_->WhyRefused(), KeyRefusal::Held) << key.name;
  }
  source_->ReleaseKeys();
}

TEST_P(EachKey, KeymapWithoutTheKeyFailsOnlyThatKey) {
  for (const xcb_keycode_t code : client_->Keycodes(GetParam().keysym)) client_->SetKeysym(code, 0);
  ASSERT_EQ(client_->Keycode(GetParam().keysym), 0);
  source_->AttachToCurrentThread();
  for (const Key& key : kKeys) {
    EXPECT_EQ(source_->RegisterHotKey(key.id, key.virtualKey), key.id != GetParam().id) << key.name;
    // No program holds it: the display has no such key.
    if (key.id != GetParam().id) continue;
    EXPECT_EQ(source_->WhyRefused(), KeyRefusal::NoDisplay) << key.name;
    EXPECT_EQ(source_->FailureReason().rfind(
                  "the keyboard map of the X server at " + server_.display() + " has no XF86Audio", 0),
              0u)
        << source_->FailureReason();
  }
  source_->ReleaseKeys();
}

INSTANTIATE_TEST_SUITE_P(X11, EachKey, testing::ValuesIn(kKeys), KeyName);

// A passive grab matches the modifier state exactly; the lock keys are part
// of it, so each combination of them needs its own grab.
struct LockState {
  const char* name;
  std::vector<uint32_t> locks;
  uint16_t mask;
};

class EachLockState : public X11KeySourceTest, public testing::WithParamInterface<LockState> {};

TEST_P(EachLockState, PressArrivesWithLocksOn) {
  AttachAndRegister();
  for (const uint32_t lock : GetParam().locks) client_->TapKey(lock);
  ASSERT_EQ(client_->ModifierState() & (XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2), GetParam().mask);
  // Key events of the lock keys are not grabbed and do not reach the source.
  client_->TapKey(kMute);
  const KeyMessage message = NextNotOther();
  EXPECT_EQ(message.kind, Kind::HotKey);
  EXPECT_EQ(message.id, 3u);
  source_->ReleaseKeys();
}

INSTANTIATE_TEST_SUITE_P(X11, EachLockState,
                         testing::Values(LockState{"none", {}, 0}, LockState{"caps", {kCapsLock}, XCB_MOD_MASK_LOCK},
                                         LockState{"num", {kNumLock}, XCB_MOD_MASK_2},
                                         LockState{"both", {kCapsLock, kNumLock}, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2}),
                         [](const testing::TestParamInfo<LockState>& info) { return std::string(info.param.name); });

TEST_F(X11KeySourceTest, EveryKeycodeOfTheKeyIsGrabbed) {
  const xcb_keycode_t spare = client_->SpareKeycode();
  ASSERT_NE(spare, 0);
  client_->SetKeysym(spare, kRaiseVolume);
  ASSERT_GE(client_->Keycodes(kRaiseVolume).size(), 2u);
  AttachAndRegister();
  for (const xcb_keycode_t code : client_->Keycodes(kRaiseVolume)) {
    client_->Tap(code);
    const KeyMessage message = NextNotOther();
    EXPECT_EQ(message.kind, Kind::HotKey) << int(code);
    EXPECT_EQ(message.id, 1u) << int(code);
  }
  source_->ReleaseKeys();
}

TEST_F(X11KeySourceTest, EachAutoRepeatIsAHotKey) {
  AttachAndRegister();
  const xcb_keycode_t code = client_->Keycode(kLowerVolume);
  client_->Press(code);
  // The server repeats a held key: each repeat is a release and a press.
  int presses = 0;
  int others = 0;
  while (presses < 4) {
    const KeyMessage message = Next();
    if (message.kind == Kind::Other) {
      ++others;
      continue;
    }
    ASSERT_EQ(message.kind, Kind::HotKey);
    EXPECT_EQ(message.id, 2u);
    ++presses;
  }
  client_->Release(code);
  EXPECT_GE(others, 3);
  source_->ReleaseKeys();
}

TEST_F(X11KeySourceTest, GrabsTakeEveryLockVariantAndReleaseGivesThemBack) {
  AttachAndRegister();
  Client other;
  for (const Key& key : kKeys) {
    for (const int mods : {0, 2, 16, 18}) {  // none, Lock, Mod2 (NumLock), both
      EXPECT_FALSE(other.Grab(key.keysym, {static_cast<uint16_t>(mods)})) << key.name << " modifiers " << mods;
    }
  }
  source_->ReleaseKeys();
  for (const Key& key : kKeys) EXPECT_TRUE(other.GrabAllVariants(key.keysym)) << key.name;
}

TEST_F(X11KeySourceTest, KeyPartlyHeldElsewhereFailsAndGivesBackItsGrabsAtOnce) {
  Client holder;
  ASSERT_TRUE(holder.Grab(kRaiseVolume, {XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2}));
  source_->AttachToCurrentThread();
  EXPECT_FALSE(source_->RegisterHotKey(1, kVolumeUpKey));
  EXPECT_EQ(source_->WhyRefused(), KeyRefusal::Held);
  // Before ReleaseKeys: the variants the source was granted are free again.
  Client other;
  EXPECT_TRUE(other.Grab(kRaiseVolume, {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2}));
  source_->ReleaseKeys();
}

TEST_F(X11KeySourceTest, UnknownVirtualKeyFails) {
  source_->AttachToCurrentThread();
  for (const uint32_t vk : {0u, 0x41u, 0xB0u, 0xFFFFFFFFu}) EXPECT_FALSE(source_->RegisterHotKey(9, vk)) << vk;
  EXPECT_TRUE(source_->RegisterHotKey(1, kVolumeUpKey)) << source_->FailureReason();
  source_->ReleaseKeys();
}

class ResettingServer : public X11KeySourceTest {
 protected:
  ResettingServer() { resetting_ = true; }
};

// The source as the only client of a server that resets when it leaves:
// each source's connection must be its only one (a first one closed would
// reset the server under the next), and a source that comes while the
// server resets after the last one must still get its keys.
TEST_F(ResettingServer, EverySourceTakesTheKeys) {
  client_.reset();
  for (int round = 0; round < 20; ++round) {
    source_ = KeySource::Create();
    source_->AttachToCurrentThread();
    for (const Key& key : kKeys) {
      ASSERT_TRUE(source_->RegisterHotKey(key.id, key.virtualKey))
          << key.name << " in round " << round << ": " << source_->FailureReason();
    }
    source_->ReleaseKeys();
    source_.reset();
  }
}

// When the quit request comes: it must reach the next or current wait.
enum class QuitAt { BeforeAttach, BeforeFirstWait, DuringWait, AfterQueuedPress };

std::string QuitAtName(const testing::TestParamInfo<QuitAt>& info) {
  switch (info.param) {
    case QuitAt::BeforeAttach:
      return "BeforeAttach";
    case QuitAt::BeforeFirstWait:
      return "BeforeFirstWait";
    case QuitAt::DuringWait:
      return "DuringWait";
    case QuitAt::AfterQueuedPress:
      return "AfterQueuedPress";
  }
  return "";
}

class EachQuitMoment : public X11KeySourceTest, public testing::WithParamInterface<QuitAt> {};

TEST_P(EachQuitMoment, WaitReturnsQuit) {
  if (GetParam() == QuitAt::BeforeAttach) source_->PostQuit();
  AttachAndRegister();
  if (GetParam() == QuitAt::BeforeFirstWait) source_->PostQuit();
  std::thread poster;
  if (GetParam() == QuitAt::DuringWait) {
    poster = std::thread([this] {
      std::this_thread::sleep_for(50ms);
      source_->PostQuit();
    });
  }
  if (GetParam() == QuitAt::AfterQueuedPress) {
    client_->TapKey(kRaiseVolume);
    source_->PostQuit();
  }
  // Queued key events may come first; then Quit, and Quit again after it.
  KeyMessage message = NextNotOther();
  if (GetParam() == QuitAt::AfterQueuedPress && message.kind == Kind::HotKey) message = NextNotOther();
  EXPECT_EQ(message.kind, Kind::Quit);
  EXPECT_EQ(Next().kind, Kind::Quit);
  if (poster.joinable()) poster.join();
  source_->ReleaseKeys();
}

INSTANTIATE_TEST_SUITE_P(X11, EachQuitMoment,
                         testing::Values(QuitAt::BeforeAttach, QuitAt::BeforeFirstWait, QuitAt::DuringWait,
                                         QuitAt::AfterQueuedPress),
                         QuitAtName);

TEST_F(X11KeySourceTest, ServerDeathDuringWaitIsDisconnected) {
  AttachAndRegister();
  std::thread killer([this] {
    std::this_thread::sleep_for(50ms);
    server_.Kill();
  });
  const KeyMessage message = Next();
  killer.join();
  EXPECT_EQ(message.kind, Kind::Disconnected);
  ASSERT_NE(message.diagnostic, nullptr);
  EXPECT_STRNE(message.diagnostic, "");
  source_->ReleaseKeys();
}

TEST_F(X11KeySourceTest, ReleaseAfterUnnoticedServerDeathKeepsTheProcess) {
  // The source has not read from the closed connection yet when it gives
  // the keys back; this process does not ignore SIGPIPE.
  AttachAndRegister();
  client_.reset();
  server_.Kill();
  source_->ReleaseKeys();
}

// A server that stops answering, before the source connects or once it
// holds a key, over a local socket or TCP: the registration gives up by its
// deadline, and leaves no thread and no descriptor behind. After a stop,
// the registration and the release of the keys together end within one
// quarter of a second of the quit request.
enum class StopAt { BeforeConnect, AfterConnect };

struct StoppedCase {
  const char* name;
  StopAt stopAt;
  bool tcp;
  bool quit;
};

class StoppedServer : public X11KeySourceTest, public testing::WithParamInterface<StoppedCase> {
 protected:
  StoppedServer() { listenOnTcp_ = GetParam().tcp; }
};

TEST_P(StoppedServer, RegistrationGivesUpAndLeavesNothingBehind) {
  const StoppedCase& param = GetParam();
  if (param.tcp) setenv("DISPLAY", ("localhost" + server_.display()).c_str(), 1);
  source_ = KeySource::Create();
  const int threads = Threads();
  const int fds = OpenFds();
  source_->AttachToCurrentThread();
  if (param.stopAt == StopAt::AfterConnect) {
    ASSERT_TRUE(source_->RegisterHotKey(1, kVolumeUpKey));
  }
  server_.Signal(SIGSTOP);
  std::thread poster;
  std::chrono::steady_clock::time_point postedAt;
  if (param.quit) {
    poster = std::thread([this, &postedAt] {
      std::this_thread::sleep_for(100ms);
      postedAt = std::chrono::steady_clock::now();
      source_->PostQuit();
    });
  }
  const auto started = std::chrono::steady_clock::now();
  {
    Watchdog watchdog(*source_, server_);
    EXPECT_FALSE(source_->RegisterHotKey(2, kVolumeDownKey));
    EXPECT_EQ(source_->WhyRefused(), KeyRefusal::NoDisplay) << "a server that does not answer";
    EXPECT_FALSE(watchdog.fired()) << "the registration waited on the server";
    if (param.quit) {
      EXPECT_EQ(source_->GetMessage().kind, Kind::Quit);
    }
    source_->ReleaseKeys();
    EXPECT_FALSE(watchdog.fired());
  }
  const auto ended = std::chrono::steady_clock::now();
  if (poster.joinable()) poster.join();
  if (param.quit) {
    // A quarter of a second, and a margin for a loaded machine; two waits
    // of the grace one after the other take half a second.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - postedAt).count(), 400)
        << "ms from the quit request to the keys given back";
  } else {
    EXPECT_LT(ended - started, 5s);
  }
  EXPECT_EQ(source_->QuitPosted(), param.quit);
  EXPECT_EQ(Threads(), threads) << "a thread of the connect is still running";
  EXPECT_EQ(OpenFds(), fds);
  source_.reset();
  EXPECT_EQ(Threads(), threads);
  server_.Signal(SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(X11, StoppedServer,
                         testing::Values(StoppedCase{"BeforeConnectThenStop", StopAt::BeforeConnect, false, true},
                                         StoppedCase{"BeforeConnectNoStop", StopAt::BeforeConnect, false, false},
                                         StoppedCase{"BeforeTcpConnectThenStop", StopAt::BeforeConnect, true, true},
                                         StoppedCase{"BeforeTcpConnectNoStop", StopAt::BeforeConnect, true, false},
                                         StoppedCase{"AfterConnectThenStop", StopAt::AfterConnect, false, true},
                                         StoppedCase{"AfterConnectNoStop", StopAt::AfterConnect, false, false}),
                         [](const testing::TestParamInfo<StoppedCase>& info) { return std::string(info.param.name); });

TEST_F(X11KeySourceTest, PressesReadBeforeTheStopComeOutInOrderThenQuit) {
  AttachAndRegister();
  const std::vector<uint32_t> keysyms = {kRaiseVolume, kMute, kLowerVolume, kRaiseVolume, kMute, kMute};
  for (const uint32_t keysym : keysyms) client_->TapKey(keysym);
  // Once the server has answered a later request, it has sent the source
  // every event of the taps.
  client_->Sync();
  source_->PostQuit();
  std::vector<uint64_t> ids;
  for (;;) {
    const KeyMessage message = NextNotOther();
    if (message.kind != Kind::HotKey) {
      EXPECT_EQ(message.kind, Kind::Quit);
      break;
    }
    ids.push_back(message.id);
  }
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3, 2, 1, 3, 3}));
  EXPECT_EQ(Next().kind, Kind::Quit);
  source_->ReleaseKeys();
}

TEST_F(X11KeySourceTest, PressesCarryTheServerTimeInMilliseconds) {
  AttachAndRegister();
  const xcb_keycode_t code = client_->Keycode(kRaiseVolume);
  const std::vector<std::chrono::milliseconds> gaps = {0ms, 20ms, 50ms, 30ms, 1ms};
  // The server times each press between the start of its injection and
  // the answer to it.
  std::vector<std::chrono::steady_clock::time_point> sent;
  std::vector<std::chrono::steady_clock::time_point> answered;
  for (const std::chrono::milliseconds gap : gaps) {
    std::this_thread::sleep_for(gap);
    sent.push_back(std::chrono::steady_clock::now());
    client_->Press(code);
    answered.push_back(std::chrono::steady_clock::now());
    client_->Release(code);
  }
  std::vector<KeyMessage> presses;
  for (size_t i = 0; i < gaps.size(); ++i) presses.push_back(NextNotOther());
  const auto nanoseconds = [](std::chrono::steady_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  };
  // The server's clock counts whole milliseconds, and may lag by one.
  const int64_t slack = 2'000'000;
  for (size_t i = 0; i < presses.size(); ++i) {
    ASSERT_EQ(presses[i].kind, Kind::HotKey) << i;
    EXPECT_EQ(presses[i].pressedAtGranularity, 1'000'000) << i;
    if (i == 0) continue;
    const int64_t apart = presses[i].pressedAt - presses[i - 1].pressedAt;
    EXPECT_GE(apart, 0) << i;
    EXPECT_GE(apart, nanoseconds(sent[i] - answered[i - 1]) - slack) << i;
    EXPECT_LE(apart, nanoseconds(answered[i] - sent[i - 1]) + slack) << i;
  }
  source_->ReleaseKeys();
}

TEST_F(X11KeySourceTest, NothingStaysOpenAfterTheSourceIsGone) {
  source_.reset();
  const int before = OpenFds();
  source_ = KeySource::Create();
  AttachAndRegister();
  source_->PostQuit();
  EXPECT_EQ(Next().kind, Kind::Quit);
  source_->ReleaseKeys();
  source_.reset();
  EXPECT_EQ(OpenFds(), before);
}

TEST_F(X11KeySourceTest, NewSourceGrabsRightAfterTheLastOneReleased) {
  for (int round = 0; round < 3; ++round) {
    source_ = KeySource::Create();
    AttachAndRegister();
    source_->ReleaseKeys();
  }
}

TEST_F(X11KeySourceTest, BacklogTakenInABurstPassesTheDebounce) {
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  AttachAndRegister();
  PressDebounce debounce(now());
  // Presses well apart that wait unread, as behind a slow device.
  constexpr int kPresses = 4;
  for (int i = 0; i < kPresses; ++i) {
    std::this_thread::sleep_for(15ms);
    client_->TapKey(kRaiseVolume);
  }
  int accepted = 0;
  for (int i = 0; i < kPresses; ++i) {
    const KeyMessage press = NextNotOther();
    ASSERT_EQ(press.kind, Kind::HotKey);
    accepted += debounce.Accept(press, now());
  }
  EXPECT_EQ(accepted, kPresses);
  source_->ReleaseKeys();
}

// The cookie comes from XAUTHORITY's file as Xlib picks it; the server
// refuses a client without the right one.
enum class Address { Any, ThisHost, OtherHost };
enum class DisplayNumber { Any, This, Other };

struct EntryOf {
  Address address;
  DisplayNumber display;
  bool cookieProtocol;  // MIT-MAGIC-COOKIE-1, else another protocol
  bool rightCookie;
};

struct AuthorityCase {
  const char* name;
  std::vector<EntryOf> entries;  // none: no file at all
  size_t cutBytes;               // taken off the file's end
  bool connects;
  const char* refusal;  // the server's reason when it does not
};

constexpr char kNoCookie[] = "Authorization required, but no authorization protocol specified";
constexpr char kWrongCookie[] = "Invalid MIT-MAGIC-COOKIE-1 key";

// What the process writes to its stderr while `run` runs.
template <typename Run>
std::string StderrOf(Run run) {
  char path[] = "/tmp/volknob-stderr-XXXXXX";
  const int file = mkstemp(path);
  unlink(path);
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  run();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string written;
  char buffer[4096];
  ssize_t got = 0;
  lseek(file, 0, SEEK_SET);
  while ((got = read(file, buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<size_t>(got));
  close(file);
  return written;
}

class EachAuthority : public X11KeySourceTest, public testing::WithParamInterface<AuthorityCase> {};

TEST_P(EachAuthority, RegistrationConnectsOnlyWithTheRightCookie) {
  const AuthorityCase& param = GetParam();
  const int number = std::stoi(server_.number());
  std::vector<AuthorityEntry> entries;
  for (const EntryOf& entry : param.entries) {
    const uint16_t family = entry.address == Address::Any ? kFamilyWild : kFamilyLocal;
    const std::string address = entry.address == Address::ThisHost    ? HostName()
                                : entry.address == Address::OtherHost ? HostName() + "-other"
                                                                      : "";
    const std::string display = entry.display == DisplayNumber::This    ? std::to_string(number)
                                : entry.display == DisplayNumber::Other ? std::to_string(number + 1)
                                                                        : "";
    entries.push_back({family, address, display, entry.cookieProtocol ? "MIT-MAGIC-COOKIE-1" : "XDM-AUTHORIZATION-1",
                       entry.rightCookie ? server_.cookie() : RandomCookie()});
  }
  const std::string file = server_.clientAuthority();
  if (!entries.empty()) WriteAuthority(file, entries, param.cutBytes);
  setenv("XAUTHORITY", file.c_str(), 1);
  source_ = KeySource::Create();
  source_->AttachToCurrentThread();
  // The refusal is told by the source, in the server's words, and not
  // printed on the way.
  const std::string printed = StderrOf([this, &param] {
    for (const Key& key : kKeys) EXPECT_EQ(source_->RegisterHotKey(key.id, key.virtualKey), param.connects) << key.name;
  });
  EXPECT_EQ(printed, "");
  const std::string refusal =
      param.connects ? "" : ":" + server_.number() + " refused the connection: " + param.refusal;
  EXPECT_EQ(source_->FailureReason(), param.connects ? "" : "the X server at " + refusal);
  if (!param.connects) EXPECT_EQ(source_->WhyRefused(), KeyRefusal::DisplayRefused);
  source_->ReleaseKeys();
}

INSTANTIATE_TEST_SUITE_P(
    X11, EachAuthority,
    testing::Values(
        AuthorityCase{"Wild", {{Address::Any, DisplayNumber::Any, true, true}}, 0, true, nullptr},
        AuthorityCase{"ThisHostAndDisplay", {{Address::ThisHost, DisplayNumber::This, true, true}}, 0, true, nullptr},
        AuthorityCase{"ThisHostAnyDisplay", {{Address::ThisHost, DisplayNumber::Any, true, true}}, 0, true, nullptr},
        AuthorityCase{"AfterEntriesForOthers",
                      {{Address::OtherHost, DisplayNumber::This, true, false},
                       {Address::ThisHost, DisplayNumber::Other, true, false},
                       {Address::Any, DisplayNumber::Any, false, false},
                       {Address::ThisHost, DisplayNumber::This, true, true}},
                      0,
                      true,
                      nullptr},
        AuthorityCase{
            "FirstMatchDecides",
            {{Address::ThisHost, DisplayNumber::This, true, false}, {Address::Any, DisplayNumber::Any, true, true}},
            0,
            false,
            kWrongCookie},
        AuthorityCase{"OtherDisplayOnly", {{Address::ThisHost, DisplayNumber::Other, true, true}}, 0, false, kNoCookie},
        AuthorityCase{"OtherHostOnly", {{Address::OtherHost, DisplayNumber::Any, true, true}}, 0, false, kNoCookie},
        AuthorityCase{"EntryCutShort", {{Address::Any, DisplayNumber::Any, true, true}}, 1, false, kNoCookie},
        AuthorityCase{"NoFile", {}, 0, false, kNoCookie}),
    [](const testing::TestParamInfo<AuthorityCase>& info) { return std::string(info.param.name); });

// Each way DISPLAY can name the server, over the local socket or TCP; the
// cookie is filed for this host and display only, as xauth files it, which
// also names a TCP connection from this machine.
struct DisplayForm {
  const char* name;
  const char* prefix;  // before the display number
  const char* suffix;  // after it
};

class EachDisplayForm : public X11KeySourceTest, public testing::WithParamInterface<DisplayForm> {
 protected:
  EachDisplayForm() { listenOnTcp_ = true; }
};

TEST_P(EachDisplayForm, PressArrives) {
  WriteAuthority(server_.clientAuthority(),
                 {{kFamilyLocal, HostName(), server_.number(), "MIT-MAGIC-COOKIE-1", server_.cookie()}});
  setenv("XAUTHORITY", server_.clientAuthority().c_str(), 1);
  const std::string display = GetParam().prefix + server_.number() + GetParam().suffix;
  setenv("DISPLAY", display.c_str(), 1);
  source_ = KeySource::Create();
  AttachAndRegister();
  client_->TapKey(kMute);
  const KeyMessage message = NextNotOther();
  EXPECT_EQ(message.kind, Kind::HotKey);
  EXPECT_EQ(message.id, 3u);
  source_->ReleaseKeys();
}

INSTANTIATE_TEST_SUITE_P(X11, EachDisplayForm,
                         testing::Values(DisplayForm{"Number", ":", ""}, DisplayForm{"NumberAndScreen", ":", ".0"},
                                         DisplayForm{"UnixHost", "unix:", ""},
                                         DisplayForm{"Localhost", "localhost:", ""},
                                         DisplayForm{"LoopbackAddress", "127.0.0.1:", ".0"}),
                         [](const testing::TestParamInfo<DisplayForm>& info) { return std::string(info.param.name); });

// The server's 32-bit millisecond time on the source's timeline.
struct TimelineCase {
  const char* name;
  std::vector<uint32_t> serverTimes;
  std::vector<int64_t> stampsInMilliseconds;
};

class EachTimeline : public testing::TestWithParam<TimelineCase> {};

TEST_P(EachTimeline, StampsCountOnAndNeverGoBack) {
  ServerTimeline timeline;
  std::vector<int64_t> stamps;
  for (const uint32_t time : GetParam().serverTimes) stamps.push_back(timeline.Stamp(time) / 1'000'000);
  EXPECT_EQ(stamps, GetParam().stampsInMilliseconds);
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
}

INSTANTIATE_TEST_SUITE_P(
    X11, EachTimeline,
    testing::Values(TimelineCase{"StartsAtTheServerTime", {5000, 5020, 5020, 5075}, {5000, 5020, 5020, 5075}},
                    TimelineCase{"CarriesOnPastTheWrap",
                                 {0xFFFFFFF0u, 0xFFFFFFFFu, 0x00000000u, 0x00000010u},
                                 {0xFFFFFFF0LL, 0xFFFFFFFFLL, 0x100000000LL, 0x100000010LL}},
                    TimelineCase{
                        "WrapsMoreThanOnce",
                        {0xC0000000u, 0x00000000u, 0x40000000u, 0x80000000u, 0xC0000000u, 0x00000000u},
                        {0xC0000000LL, 0x100000000LL, 0x140000000LL, 0x180000000LL, 0x1C0000000LL, 0x200000000LL}},
                    TimelineCase{"AStepBackStaysPut", {5000, 4999, 5010}, {5000, 5000, 5010}}),
    [](const testing::TestParamInfo<TimelineCase>& info) { return std::string(info.param.name); });

// A server that sends the header of the keyboard map's reply and then
// stops, as Xvfb stopped between its two writes of that reply does. It
// takes clients over TCP on this machine, answers each connection setup,
// and once one asks for more closes that client's socket 10 s after the
// header at the latest, so a source stuck in the read fails the test by
// time instead of hanging it.
class HalfSentKeymapServer {
 public:
  HalfSentKeymapServer() {
    for (int number = 50; number < 100 && listener_ < 0; ++number) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(6000 + number));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0) {
        listener_ = fd;
        display_ = "127.0.0.1:" + std::to_string(number);
      } else {
        close(fd);
      }
    }
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~HalfSentKeymapServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  const std::string& display() const { return display_; }

 private:
  // Server thread. A client that hangs up after the setup is followed by the next.
  void Serve() {
    for (;;) {
      pollfd waited{listener_, POLLIN, 0};
      if (poll(&waited, 1, 10000) != 1) return;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const bool held = ServeClient(client);
      close(client);
      if (held) return;
    }
  }

  // Server thread. Whether the client asked for the keyboard map.
  bool ServeClient(int client) {
    bool held = false;
    uint8_t request[12];
    if (recv(client, request, sizeof request, MSG_WAITALL) == sizeof request) {
      // The setup: one screen, keycodes 8 to 255, no vendor, formats or depths.
      uint8_t setup[80] = {1, 0, 11, 0, 0, 0, 18, 0};
      setup[18] = 0x1f;  // resource id mask 0x001fffff
      setup[17] = 0xff;
      setup[16] = 0xff;
      setup[26] = 0xff;  // maximum request length 65535
      setup[27] = 0xff;
      setup[28] = 1;  // screens
      setup[32] = 32;
      setup[33] = 32;
      setup[34] = 8;    // min keycode
      setup[35] = 255;  // max keycode
      setup[41] = 1;    // root window 0x100
      // The keyboard map's header: 2 keysyms for each of 248 keycodes to come.
      uint8_t header[32] = {1, 2, 1, 0};
      header[4] = (248 * 2) & 0xff;
      header[5] = (248 * 2) >> 8;
      send(client, setup, sizeof setup, MSG_NOSIGNAL);
      uint8_t requests[12];
      held = recv(client, requests, 8, MSG_WAITALL) == 8;
      if (held) {
        send(client, header, sizeof header, MSG_NOSIGNAL);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 10s, [this] { return done_; });
      }
    }
    return held;
  }

  int listener_ = -1;
  std::string display_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

class HalfSentKeymap : public testing::TestWithParam<bool> {};

TEST_P(HalfSentKeymap, RegistrationGivesUpAtTheQuitOrItsDeadline) {
  const bool quit = GetParam();
  HalfSentKeymapServer server;
  ASSERT_FALSE(server.display().empty()) << "no free TCP port for the server";
  setenv("DISPLAY", server.display().c_str(), 1);
  setenv("XAUTHORITY", "/nonexistent", 1);
  const int threads = Threads();
  const std::unique_ptr<KeySource> source = KeySource::Create();
  source->AttachToCurrentThread();
  std::thread poster;
  if (quit) {
    poster = std::thread([&source] {
      std::this_thread::sleep_for(100ms);
      source->PostQuit();
    });
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(source->RegisterHotKey(1, kVolumeUpKey));
  const auto took = std::chrono::steady_clock::now() - started;
  if (poster.joinable()) poster.join();
  EXPECT_LT(took, quit ? 2s : 5s);
  source->ReleaseKeys();
  // At most as many as before: the server's own thread may have ended since.
  EXPECT_LE(Threads(), threads) << "a thread of the connect is still running";
}

INSTANTIATE_TEST_SUITE_P(X11, HalfSentKeymap, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "QuitPosted" : "NoQuit");
});

// No X server to reach: every registration fails at the call, nothing
// hangs, and the failure says what is missing.
struct NoDisplayCase {
  const char* display;  // null: DISPLAY unset
  const char* reason;
};

class NoDisplay : public testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoDisplay, RegistrationFails) {
  if (GetParam().display == nullptr) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", GetParam().display, 1);
  }
  const std::unique_ptr<KeySource> source = KeySource::Create();
  source->AttachToCurrentThread();
  for (const Key& key : kKeys) {
    EXPECT_FALSE(source->RegisterHotKey(key.id, key.virtualKey)) << key.name;
    EXPECT_EQ(source->WhyRefused(), KeyRefusal::NoDisplay) << key.name;
    EXPECT_EQ(source->FailureReason(), GetParam().reason) << key.name;
  }
  EXPECT_EQ(source->GetMessage().kind, Kind::Disconnected);
  source->ReleaseKeys();
}

INSTANTIATE_TEST_SUITE_P(X11, NoDisplay,
                         testing::Values(NoDisplayCase{nullptr, "DISPLAY is not set"},
                                         NoDisplayCase{"", "DISPLAY is not set"},
                                         NoDisplayCase{":4093", "no X server answers at :4093"},
                                         NoDisplayCase{"!!", "DISPLAY=!! names no X display"},
                                         NoDisplayCase{"localhost:4093", "no X server answers at localhost:4093"},
                                         NoDisplayCase{"[::1]:4093", "no X server answers at [::1]:4093"},
                                         NoDisplayCase{":99999", "no X server answers at :99999"}),
                         [](const testing::TestParamInfo<NoDisplayCase>& info) {
                           return std::string("case") + std::to_string(info.index);
                         });

}  // namespace
}  // namespace volknob
