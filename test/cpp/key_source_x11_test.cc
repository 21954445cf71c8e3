// The X11 key source against a private Xvfb per test. A second connection
// injects key presses through XTest and plays the other program that holds
// a key.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "listener/key_source.h"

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

int OpenFds() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - 1;  // the directory's own fd
}

// A private X server. It dies with the test process even when the test
// crashes (PR_SET_PDEATHSIG).
class Xvfb {
 public:
  ~Xvfb() { Stop(); }

  // Starts the server and points DISPLAY at it.
  bool Start() {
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
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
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

 private:
  std::mutex mutex_;
  pid_t pid_ = -1;
  std::string display_;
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
    ASSERT_TRUE(server_.Start()) << "Xvfb did not start";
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
  }
  source_->ReleaseKeys();
}

TEST_P(EachKey, KeymapWithoutTheKeyFailsOnlyThatKey) {
  for (const xcb_keycode_t code : client_->Keycodes(GetParam().keysym)) client_->SetKeysym(code, 0);
  ASSERT_EQ(client_->Keycode(GetParam().keysym), 0);
  source_->AttachToCurrentThread();
  for (const Key& key : kKeys) {
    EXPECT_EQ(source_->RegisterHotKey(key.id, key.virtualKey), key.id != GetParam().id) << key.name;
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
  // Before ReleaseKeys: the variants the source was granted are free again.
  Client other;
  EXPECT_TRUE(other.Grab(kRaiseVolume, {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2}));
  source_->ReleaseKeys();
}

TEST_F(X11KeySourceTest, UnknownVirtualKeyFails) {
  source_->AttachToCurrentThread();
  for (const uint32_t vk : {0u, 0x41u, 0xB0u, 0xFFFFFFFFu}) EXPECT_FALSE(source_->RegisterHotKey(9, vk)) << vk;
  EXPECT_TRUE(source_->RegisterHotKey(1, kVolumeUpKey));
  source_->ReleaseKeys();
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

TEST_F(X11KeySourceTest, StoppedServerDoesNotHoldUpQuit) {
  source_->AttachToCurrentThread();
  ASSERT_TRUE(source_->RegisterHotKey(1, kVolumeUpKey));
  server_.Signal(SIGSTOP);
  std::thread poster([this] {
    std::this_thread::sleep_for(100ms);
    source_->PostQuit();
  });
  {
    Watchdog watchdog(*source_, server_);
    // The server cannot answer: after the quit request the registration gives up.
    EXPECT_FALSE(source_->RegisterHotKey(2, kVolumeDownKey));
    EXPECT_EQ(source_->GetMessage().kind, Kind::Quit);
    source_->ReleaseKeys();
    EXPECT_FALSE(watchdog.fired());
  }
  poster.join();
  server_.Signal(SIGCONT);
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

// No X server to reach: every registration fails at the call, nothing hangs.
class NoDisplay : public testing::TestWithParam<const char*> {};

TEST_P(NoDisplay, RegistrationFails) {
  if (GetParam() == nullptr) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", GetParam(), 1);
  }
  const std::unique_ptr<KeySource> source = KeySource::Create();
  source->AttachToCurrentThread();
  for (const Key& key : kKeys) EXPECT_FALSE(source->RegisterHotKey(key.id, key.virtualKey)) << key.name;
  EXPECT_EQ(source->GetMessage().kind, Kind::Disconnected);
  source->ReleaseKeys();
}

INSTANTIATE_TEST_SUITE_P(X11, NoDisplay, testing::Values(nullptr, "", ":4093", "!!"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string("case") + std::to_string(info.index);
                         });

}  // namespace
}  // namespace volknob
