// The volume keys on X11, over XCB.
//
// Each listener opens its own connection to the X server, takes passive key
// grabs on the root windows and reads the key events from that connection.
// XCB reports errors per request and a dead server as a connection error,
// so nothing here touches process-wide state (Xlib's error handlers would
// replace the host application's own, and Xlib exits the process when the
// server goes away).
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "addon/shared_library.h"
#include "listener/key_source.h"
#include "listener/quit_signal_posix.h"

namespace volknob {
namespace {

// Every libxcb function this file calls. libxcb is loaded when a listener
// first connects, so the module loads on machines without it and the
// listener then fails its registration like any other missing display.
// clang-format off
#define VOLKNOB_XCB_FUNCTIONS(X) \
  X(connect) X(disconnect) X(connection_has_error) X(get_file_descriptor) X(get_setup) \
  X(setup_roots_iterator) X(screen_next) X(flush) X(poll_for_event) X(poll_for_reply) \
  X(request_check) X(get_input_focus) X(get_keyboard_mapping) \
  X(get_keyboard_mapping_keysyms) X(get_keyboard_mapping_keysyms_length) \
  X(get_modifier_mapping) X(get_modifier_mapping_keycodes) X(grab_key_checked) \
  X(ungrab_key)
// clang-format on

struct XcbFunctions {
// The argument is a name, not an expression, so it takes no parentheses.
#define VOLKNOB_DECLARE(name) decltype(&::xcb_##name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  VOLKNOB_XCB_FUNCTIONS(VOLKNOB_DECLARE)
#undef VOLKNOB_DECLARE
};

// The loaded library, or null where it is missing; loaded once and kept.
// Listener thread, or the JavaScript thread from the destructor.
const XcbFunctions* LoadXcb() {
  static XcbFunctions library;
  static const bool loaded = [] {
#define VOLKNOB_SLOT(name) {"xcb_" #name, reinterpret_cast<void**>(&library.name)},
    const LibraryFunction functions[] = {VOLKNOB_XCB_FUNCTIONS(VOLKNOB_SLOT)};
#undef VOLKNOB_SLOT
    return LoadLibraryFunctions("libxcb.so.1", functions, std::size(functions));
  }();
  return loaded ? &library : nullptr;
}

// Only once a connection exists, which proves the library loaded.
const XcbFunctions& Xcb() { return *LoadXcb(); }

constexpr uint32_t kRaiseVolumeKeysym = 0x1008FF13;  // XF86AudioRaiseVolume
constexpr uint32_t kLowerVolumeKeysym = 0x1008FF11;  // XF86AudioLowerVolume
constexpr uint32_t kMuteKeysym = 0x1008FF12;         // XF86AudioMute
constexpr uint32_t kNumLockKeysym = 0xFF7F;          // Num_Lock

// How long a wait for the server goes on once a quit request is in, and how
// long giving the keys back waits for the server to confirm it: a stopped
// server must not hold up the end of the listener.
constexpr int kQuitGraceMilliseconds = 250;
constexpr int kReleaseWaitMilliseconds = 250;

uint32_t KeysymOf(uint32_t virtualKey) {
  switch (virtualKey) {
    case kVolumeUpKey:
      return kRaiseVolumeKeysym;
    case kVolumeDownKey:
      return kLowerVolumeKeysym;
    case kVolumeMuteKey:
      return kMuteKeysym;
    default:
      return 0;
  }
}

// Keeps a write to a server that has gone away from raising SIGPIPE on the
// calling thread: the signal is blocked for the scope and a SIGPIPE raised
// meanwhile is taken off the thread again. XCB polls the socket before it
// writes and so sees most deaths as a closed connection first; this covers
// a server that dies between that poll and the write, in a host that does
// not ignore SIGPIPE as Node and Electron do.
class SigpipeBlock {
 public:
  // Listener thread.
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
  }
  // Listener thread.
  ~SigpipeBlock() {
    if (!blocked_) return;
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool wasPending_ = false;
  bool blocked_ = false;
};

// Listener thread.
int64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct Grab {
  xcb_window_t root;
  xcb_keycode_t keycode;
  uint16_t modifiers;
};

class X11KeySource final : public KeySource {
 public:
  // JavaScript thread. The eventfd exists from here on, so a quit request
  // posted at any later time wakes the wait. DISPLAY is read here, where
  // JavaScript cannot be changing the environment at the same time.
  X11KeySource() {
    const char* display = getenv("DISPLAY");
    display_ = display != nullptr ? display : "";
    idOf_.fill(kNoId);
  }

  // JavaScript thread, after the listener thread has been joined.
  ~X11KeySource() override { Disconnect(); }

  // Listener thread. Nothing to bind: the quit request is a flag and an
  // eventfd that any thread may signal, and the X connection is opened by
  // the first registration, where its cost does not delay the start call.
  void AttachToCurrentThread() override {}

  // Listener thread.
  bool RegisterHotKey(int id, uint32_t virtualKey) override;
  // Listener thread.
  KeyMessage GetMessage() override;
  // Listener thread.
  void ReleaseKeys() override;

  // Any thread.
  void PostQuit() override { quit_.Post(); }
  // Any thread.
  bool QuitPosted() const override { return quit_.posted(); }

 private:
  static constexpr int kNoId = -1;

  bool Connect();
  void Disconnect();
  // Waits for the reply to `sequence` until the connection breaks or
  // `deadline` (monotonic ms, -1 for none) passes, and no longer than a
  // short grace once a quit request is in. Returns the reply (free it) or
  // null; `error` receives an error reply.
  void* WaitForReply(unsigned int sequence, int64_t deadline, xcb_generic_error_t** error);
  // Waits, as WaitForReply, until the server has handled every request sent so far.
  bool Sync(int64_t deadline);
  std::vector<xcb_keycode_t> KeycodesOf(uint32_t keysym) const;
  uint16_t NumLockMask(const xcb_get_modifier_mapping_reply_t* modifiers) const;
  KeyMessage Translate(const xcb_generic_event_t* event) const;

  QuitSignal quit_;
  std::string display_;  // empty when DISPLAY is unset, which fails the connection

  xcb_connection_t* connection_ = nullptr;
  bool connectFailed_ = false;
  std::vector<xcb_window_t> roots_;
  xcb_keycode_t minKeycode_ = 0;
  int keysymsPerKeycode_ = 0;
  std::vector<uint32_t> keysyms_;  // keysymsPerKeycode_ columns per keycode from minKeycode_
  uint16_t numLockMask_ = XCB_MOD_MASK_2;

  std::vector<Grab> grabs_;    // every grab that may be held, for ReleaseKeys
  std::array<int, 256> idOf_;  // registration id by keycode
};

// Listener thread.
void* X11KeySource::WaitForReply(unsigned int sequence, int64_t deadline, xcb_generic_error_t** error) {
  const XcbFunctions& x = Xcb();
  *error = nullptr;
  if (x.flush(connection_) <= 0) return nullptr;
  const int xfd = x.get_file_descriptor(connection_);
  bool quitSeen = false;
  for (;;) {
    void* reply = nullptr;
    if (x.poll_for_reply(connection_, sequence, &reply, error) != 0) return reply;
    if (x.connection_has_error(connection_) != 0) return nullptr;
    if (!quitSeen && quit_.posted()) {
      // A server that answers finishes the registration as usual; one that
      // does not (stopped, swapped out) gets a short grace and no more.
      quitSeen = true;
      const int64_t graceEnd = MonotonicMilliseconds() + kQuitGraceMilliseconds;
      if (deadline < 0 || graceEnd < deadline) deadline = graceEnd;
    }
    int timeout = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - MonotonicMilliseconds();
      if (left <= 0) return nullptr;
      timeout = static_cast<int>(left);
    }
    // The eventfd stays readable once signalled: watch it only until then.
    pollfd fds[2] = {{xfd, POLLIN, 0}, {quitSeen ? -1 : quit_.fd(), POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) return nullptr;
  }
}

// Listener thread.
bool X11KeySource::Sync(int64_t deadline) {
  const XcbFunctions& x = Xcb();
  const xcb_get_input_focus_cookie_t cookie = x.get_input_focus(connection_);
  xcb_generic_error_t* error = nullptr;
  void* reply = WaitForReply(cookie.sequence, deadline, &error);
  const bool done = reply != nullptr;
  free(reply);
  free(error);
  return done;
}

// Listener thread.
bool X11KeySource::Connect() {
  if (connection_ != nullptr) return Xcb().connection_has_error(connection_) == 0;
  if (connectFailed_ || quit_.fd() < 0 || LoadXcb() == nullptr) return false;
  const XcbFunctions& x = Xcb();
  connectFailed_ = true;  // until the connection is ready

  int screen = 0;
  connection_ = x.connect(display_.c_str(), &screen);  // XCB reads XAUTHORITY for the cookie
  if (x.connection_has_error(connection_) != 0) {
    Disconnect();
    return false;
  }
  const xcb_setup_t* setup = x.get_setup(connection_);
  for (xcb_screen_iterator_t it = x.setup_roots_iterator(setup); it.rem > 0; x.screen_next(&it)) {
    roots_.push_back(it.data->root);
  }
  minKeycode_ = setup->min_keycode;
  const xcb_get_keyboard_mapping_cookie_t keyboardCookie =
      x.get_keyboard_mapping(connection_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1);
  const xcb_get_modifier_mapping_cookie_t modifierCookie = x.get_modifier_mapping(connection_);

  xcb_generic_error_t* error = nullptr;
  auto* keyboard = static_cast<xcb_get_keyboard_mapping_reply_t*>(WaitForReply(keyboardCookie.sequence, -1, &error));
  free(error);
  if (keyboard == nullptr) return false;
  keysymsPerKeycode_ = keyboard->keysyms_per_keycode;
  const xcb_keysym_t* keysyms = x.get_keyboard_mapping_keysyms(keyboard);
  keysyms_.assign(keysyms, keysyms + x.get_keyboard_mapping_keysyms_length(keyboard));
  free(keyboard);

  auto* modifiers = static_cast<xcb_get_modifier_mapping_reply_t*>(WaitForReply(modifierCookie.sequence, -1, &error));
  free(error);
  if (modifiers == nullptr) return false;
  numLockMask_ = NumLockMask(modifiers);
  free(modifiers);

  connectFailed_ = false;
  return true;
}

// Listener thread, or the JavaScript thread from the destructor.
void X11KeySource::Disconnect() {
  if (connection_ != nullptr) Xcb().disconnect(connection_);
  connection_ = nullptr;
  grabs_.clear();
  idOf_.fill(kNoId);
}

// Listener thread.
std::vector<xcb_keycode_t> X11KeySource::KeycodesOf(uint32_t keysym) const {
  std::vector<xcb_keycode_t> keycodes;
  if (keysymsPerKeycode_ <= 0) return keycodes;
  for (size_t i = 0; i < keysyms_.size(); ++i) {
    if (keysyms_[i] != keysym) continue;
    const auto keycode = static_cast<xcb_keycode_t>(minKeycode_ + i / keysymsPerKeycode_);
    if (keycodes.empty() || keycodes.back() != keycode) keycodes.push_back(keycode);
  }
  return keycodes;
}

// The modifier bit that Num_Lock sets: the first modifier whose keys carry
// the Num_Lock keysym; Mod2, as on nearly every keymap, when none does.
// Listener thread.
uint16_t X11KeySource::NumLockMask(const xcb_get_modifier_mapping_reply_t* modifiers) const {
  const std::vector<xcb_keycode_t> numLock = KeycodesOf(kNumLockKeysym);
  const xcb_keycode_t* keycodes = Xcb().get_modifier_mapping_keycodes(modifiers);
  const int perModifier = modifiers->keycodes_per_modifier;
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int i = 0; i < perModifier; ++i) {
      const xcb_keycode_t keycode = keycodes[modifier * perModifier + i];
      if (keycode == 0) continue;
      for (const xcb_keycode_t candidate : numLock) {
        if (candidate == keycode) return static_cast<uint16_t>(1u << modifier);
      }
    }
  }
  return XCB_MOD_MASK_2;
}

// Listener thread.
bool X11KeySource::RegisterHotKey(int id, uint32_t virtualKey) {
  const uint32_t keysym = KeysymOf(virtualKey);
  if (keysym == 0) return false;
  SigpipeBlock sigpipe;
  if (!Connect()) return false;
  const std::vector<xcb_keycode_t> keycodes = KeycodesOf(keysym);
  if (keycodes.empty()) return false;

  // The key alone and with CapsLock, NumLock or both on: a grab matches the
  // modifier state exactly, and the lock keys are part of that state.
  const uint16_t variants[] = {0, XCB_MOD_MASK_LOCK, numLockMask_,
                               static_cast<uint16_t>(XCB_MOD_MASK_LOCK | numLockMask_)};
  const XcbFunctions& x = Xcb();
  std::vector<Grab> sent;
  std::vector<xcb_void_cookie_t> cookies;
  for (const xcb_window_t root : roots_) {
    for (const xcb_keycode_t keycode : keycodes) {
      for (const uint16_t modifiers : variants) {
        cookies.push_back(
            x.grab_key_checked(connection_, 0, root, modifiers, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        sent.push_back({root, keycode, modifiers});
      }
    }
  }
  // ReleaseKeys gives back whatever the server may have granted, even when
  // the answer below never comes.
  grabs_.insert(grabs_.end(), sent.begin(), sent.end());
  // One round trip answers every grab: once the server has replied to a
  // later request, each grab's error (BadAccess when another client holds
  // the key) is in and request_check does not wait.
  if (!Sync(-1)) return false;
  bool granted = true;
  for (const xcb_void_cookie_t cookie : cookies) {
    if (xcb_generic_error_t* error = x.request_check(connection_, cookie)) {
      granted = false;
      free(error);
    }
  }
  if (!granted) {
    // Half a key would steal its presses from the holder in some lock
    // states only; give back the part that was granted right away.
    for (const Grab& grab : sent) x.ungrab_key(connection_, grab.keycode, grab.root, grab.modifiers);
    x.flush(connection_);
    return false;
  }
  for (const xcb_keycode_t keycode : keycodes) idOf_[keycode] = id;
  return true;
}

// Listener thread.
KeyMessage X11KeySource::Translate(const xcb_generic_event_t* event) const {
  if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
    const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
    const int id = idOf_[press->detail];
    if (id != kNoId) return {KeyMessage::Kind::HotKey, static_cast<uint64_t>(id), nullptr};
  }
  // Releases (each auto-repeat is a release and a press), mapping changes,
  // errors of earlier requests.
  return {KeyMessage::Kind::Other, 0, nullptr};
}

// Listener thread.
KeyMessage X11KeySource::GetMessage() {
  const XcbFunctions& x = Xcb();
  for (;;) {
    if (quit_.posted()) return {KeyMessage::Kind::Quit, 0, nullptr};
    if (connection_ == nullptr) return {KeyMessage::Kind::Disconnected, 0, "no X server connection"};
    // Events read along with earlier replies are queued inside XCB and do
    // not make the socket readable again: take those first.
    if (xcb_generic_event_t* event = x.poll_for_event(connection_)) {
      const KeyMessage message = Translate(event);
      free(event);
      return message;
    }
    if (x.connection_has_error(connection_) != 0) {
      return {KeyMessage::Kind::Disconnected, 0, "X server connection lost"};
    }
    pollfd fds[2] = {{x.get_file_descriptor(connection_), POLLIN, 0}, {quit_.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      return {KeyMessage::Kind::Failed, 0, "waiting on the X server connection failed"};
    }
  }
}

// Listener thread.
void X11KeySource::ReleaseKeys() {
  if (connection_ == nullptr) return;
  SigpipeBlock sigpipe;
  const XcbFunctions& x = Xcb();
  if (x.connection_has_error(connection_) == 0 && !grabs_.empty()) {
    for (const Grab& grab : grabs_) x.ungrab_key(connection_, grab.keycode, grab.root, grab.modifiers);
    // Closing the connection alone frees the grabs too, but only once the
    // server notices; after this round trip the keys are free for the next
    // client before the call returns.
    Sync(MonotonicMilliseconds() + kReleaseWaitMilliseconds);
  }
  Disconnect();
}

}  // namespace

std::unique_ptr<KeySource> KeySource::Create() { return std::make_unique<X11KeySource>(); }

}  // namespace volknob
