// The volume keys on X11, over XCB: the grabs and the key events.
//
// Each listener opens its own connection to the X server (x11_connection.h),
// takes passive key grabs on the root windows and reads the key events from
// that connection. XCB reports errors per request and a dead server as a
// connection error, so nothing here touches process-wide state (Xlib's
// error handlers would replace the host application's own, and Xlib exits
// the process when the server goes away).
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "listener/key_source.h"
#include "listener/quit_signal_posix.h"
#include "listener/server_timeline.h"
#include "listener/x11_connection.h"
#include "listener/x11_server_wait.h"
#include "listener/x11_xcb.h"

namespace volknob {
namespace {

constexpr uint32_t kRaiseVolumeKeysym = 0x1008FF13;  // XF86AudioRaiseVolume
constexpr uint32_t kLowerVolumeKeysym = 0x1008FF11;  // XF86AudioLowerVolume
constexpr uint32_t kMuteKeysym = 0x1008FF12;         // XF86AudioMute
constexpr uint32_t kNumLockKeysym = 0xFF7F;          // Num_Lock

// How long connecting, and then each registration, waits for the server to
// answer: a server that is stopped or swapped out fails the registration
// instead of holding the listener thread. How long giving the keys back
// waits for the server to confirm it: a stopped server must not hold up
// the end of the listener.
constexpr int kServerAnswerMilliseconds = 2000;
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

const char* KeysymName(uint32_t keysym) {
  switch (keysym) {
    case kRaiseVolumeKeysym:
      return "XF86AudioRaiseVolume";
    case kLowerVolumeKeysym:
      return "XF86AudioLowerVolume";
    default:
      return "XF86AudioMute";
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

struct Grab {
  xcb_window_t root;
  xcb_keycode_t keycode;
  uint16_t modifiers;
};

class X11KeySource final : public KeySource {
 public:
  // JavaScript thread. The eventfd exists from here on, so a quit request
  // posted at any later time wakes the wait. The environment is read here,
  // where JavaScript cannot be changing it at the same time: DISPLAY, and
  // where the cookies are, as Xlib finds them (XAUTHORITY, else
  // ~/.Xauthority).
  X11KeySource() {
    const char* display = getenv("DISPLAY");
    display_ = display != nullptr ? display : "";
    const char* authority = getenv("XAUTHORITY");
    const char* home = getenv("HOME");
    if (authority != nullptr) {
      authorityFile_ = authority;
    } else if (home != nullptr) {
      authorityFile_ = std::string(home) + "/.Xauthority";
    }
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
  std::string FailureReason() const override { return failureReason_; }
  // Listener thread.
  KeyRefusal WhyRefused() const override { return refusal_; }
  // Listener thread.
  void WaitAlsoFor(WaitCompanion& companion) override { companion_ = &companion; }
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
  bool ReadKeyboard(xcb_connection_t* connection);
  void Disconnect();
  // Fails the registration as one that found no usable display.
  bool NoDisplay(std::string reason);
  std::vector<xcb_keycode_t> KeycodesOf(uint32_t keysym) const;
  uint16_t NumLockMask(const xcb_get_modifier_mapping_reply_t* modifiers) const;
  KeyMessage Translate(const xcb_generic_event_t* event);
  KeyMessage NextBeforeQuit();

  QuitSignal quit_;
  std::string display_;        // empty when DISPLAY is unset, which fails the connection
  std::string authorityFile_;  // empty when there is none to read

  xcb_connection_t* connection_ = nullptr;
  bool connectFailed_ = false;
  ConnectionFailure connectFailure_;            // why connectFailed_, kept for later registrations
  KeyRefusal refusal_ = KeyRefusal::NoDisplay;  // of the last registration
  std::string failureReason_;                   // of the last registration
  std::vector<xcb_window_t> roots_;
  xcb_keycode_t minKeycode_ = 0;
  int keysymsPerKeycode_ = 0;
  std::vector<uint32_t> keysyms_;  // keysymsPerKeycode_ columns per keycode from minKeycode_
  uint16_t numLockMask_ = XCB_MOD_MASK_2;

  std::vector<Grab> grabs_;    // every grab that may be held, for ReleaseKeys
  std::array<int, 256> idOf_;  // registration id by keycode

  ServerTimeline timeline_;  // of the key events, in the order they came
  bool readBeforeQuit_ = false;
  std::deque<KeyMessage> pressesBeforeQuit_;
  WaitCompanion* companion_ = nullptr;
  // Kept between waits, so a wait allocates nothing.
  std::vector<pollfd> waited_;
  std::vector<WatchedDescriptor> companionWatch_;
};

// Listener thread.
bool X11KeySource::Connect() {
  if (connection_ != nullptr) {
    if (Xcb().connection_has_error(connection_) == 0) return true;
    return NoDisplay("the connection to the X server at " + display_ + " was lost");
  }
  if (!connectFailed_) {
    if (quit_.fd() < 0) return NoDisplay("no quit signal could be made (eventfd failed)");
    if (LoadXcb() == nullptr) return NoDisplay("libxcb.so.1 cannot be loaded");
    // One limit for the whole of it: the socket, the setup and both maps.
    ServerWait wait(quit_, kServerAnswerMilliseconds);
    connection_ = OpenX11Connection(
        display_, authorityFile_, wait, [this](xcb_connection_t* made) { return ReadKeyboard(made); },
        &connectFailure_);
    connectFailed_ = connection_ == nullptr;
    if (!connectFailed_) return true;
  }
  refusal_ = connectFailure_.refused ? KeyRefusal::DisplayRefused : KeyRefusal::NoDisplay;
  failureReason_ = connectFailure_.reason;
  return false;
}

// Listener thread.
bool X11KeySource::NoDisplay(std::string reason) {
  refusal_ = KeyRefusal::NoDisplay;
  failureReason_ = std::move(reason);
  return false;
}

// Connector thread. The roots and both maps of the new `connection`. The
// keyboard map's reply is larger than the server's output buffer and comes
// in two writes; XCB, once it holds the first, reads the rest without a
// limit even in xcb_poll_for_reply, so a server stopped between the two
// would hold the listener thread. Here the socket's shutdown ends that wait.
bool X11KeySource::ReadKeyboard(xcb_connection_t* connection) {
  const XcbFunctions& x = Xcb();
  const xcb_setup_t* setup = x.get_setup(connection);
  for (xcb_screen_iterator_t it = x.setup_roots_iterator(setup); it.rem > 0; x.screen_next(&it)) {
    roots_.push_back(it.data->root);
  }
  minKeycode_ = setup->min_keycode;
  const xcb_get_keyboard_mapping_cookie_t keyboardCookie =
      x.get_keyboard_mapping(connection, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1);
  const xcb_get_modifier_mapping_cookie_t modifierCookie = x.get_modifier_mapping(connection);

  xcb_generic_error_t* error = nullptr;
  auto* keyboard =
      static_cast<xcb_get_keyboard_mapping_reply_t*>(x.wait_for_reply(connection, keyboardCookie.sequence, &error));
  free(error);
  if (keyboard == nullptr) return false;
  keysymsPerKeycode_ = keyboard->keysyms_per_keycode;
  const xcb_keysym_t* keysyms = x.get_keyboard_mapping_keysyms(keyboard);
  keysyms_.assign(keysyms, keysyms + x.get_keyboard_mapping_keysyms_length(keyboard));
  free(keyboard);

  auto* modifiers =
      static_cast<xcb_get_modifier_mapping_reply_t*>(x.wait_for_reply(connection, modifierCookie.sequence, &error));
  free(error);
  if (modifiers == nullptr) return false;
  numLockMask_ = NumLockMask(modifiers);
  free(modifiers);
  return true;
}

// Listener thread, or the JavaScript thread from the destructor.
void X11KeySource::Disconnect() {
  if (connection_ != nullptr) Xcb().disconnect(connection_);
  connection_ = nullptr;
  grabs_.clear();
  idOf_.fill(kNoId);
}

// Listener thread, or the connector thread while it reads the keyboard.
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
// Connector thread.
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
  if (keysym == 0) return NoDisplay("no X key stands for this key");
  SigpipeBlock sigpipe;
  if (!Connect()) return false;
  const std::vector<xcb_keycode_t> keycodes = KeycodesOf(keysym);
  if (keycodes.empty())
    return NoDisplay("the keyboard map of the X server at " + display_ + " has no " + KeysymName(keysym));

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
  ServerWait wait(quit_, kServerAnswerMilliseconds);
  if (!Sync(connection_, wait)) return NoDisplay("the X server at " + display_ + " did not answer in time");
  bool granted = true;
  for (const xcb_void_cookie_t cookie : cookies) {
    if (xcb_generic_error_t* error = x.request_check(connection_, cookie)) {
      granted = false;
      free(error);
    }
  }
  if (!granted) {
    refusal_ = KeyRefusal::Held;
    failureReason_.clear();
    // Half a key would steal its presses from the holder in some lock
    // states only; give back the part that was granted right away.
    for (const Grab& grab : sent) x.ungrab_key(connection_, grab.keycode, grab.root, grab.modifiers);
    x.flush(connection_);
    return false;
  }
  for (const xcb_keycode_t keycode : keycodes) idOf_[keycode] = id;
  return true;
}

// Listener thread. A press is stamped with the server's time of it; key
// events come in the server's order, so their times carry the timeline on.
KeyMessage X11KeySource::Translate(const xcb_generic_event_t* event) {
  const uint8_t type = event->response_type & 0x7f;
  if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    const int64_t stamp = timeline_.Stamp(key->time);
    const int id = idOf_[key->detail];
    if (type == XCB_KEY_PRESS && id != kNoId) {
      return {KeyMessage::Kind::HotKey, static_cast<uint64_t>(id), nullptr, stamp, kNanosecondsPerMillisecond};
    }
  }
  // Releases (each auto-repeat is a release and a press), mapping changes,
  // errors of earlier requests.
  return {KeyMessage::Kind::Other, 0, nullptr};
}

// Listener thread. Once the quit request is in: the presses that XCB has
// queued or the socket holds, in order, then Quit. The socket is read once,
// without waiting, so presses still on their way cannot hold up the end.
KeyMessage X11KeySource::NextBeforeQuit() {
  if (!readBeforeQuit_) {
    readBeforeQuit_ = true;
    if (connection_ != nullptr) {
      while (xcb_generic_event_t* event = Xcb().poll_for_event(connection_)) {
        const KeyMessage message = Translate(event);
        free(event);
        if (message.kind == KeyMessage::Kind::HotKey) pressesBeforeQuit_.push_back(message);
      }
    }
  }
  if (pressesBeforeQuit_.empty()) return {KeyMessage::Kind::Quit, 0, nullptr};
  const KeyMessage press = pressesBeforeQuit_.front();
  pressesBeforeQuit_.pop_front();
  return press;
}

// Listener thread.
KeyMessage X11KeySource::GetMessage() {
  for (;;) {
    if (quit_.posted()) return NextBeforeQuit();
    if (connection_ == nullptr) return {KeyMessage::Kind::Disconnected, 0, "no X server connection"};
    const XcbFunctions& x = Xcb();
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
    waited_.assign({{x.get_file_descriptor(connection_), POLLIN, 0}, {quit_.fd(), POLLIN, 0}});
    int timeout = -1;
    if (companion_ != nullptr) {
      timeout = companion_->RunReady(&companionWatch_);
      for (const WatchedDescriptor& watched : companionWatch_) waited_.push_back({watched.fd, watched.events, 0});
    }
    if (poll(waited_.data(), waited_.size(), timeout) < 0 && errno != EINTR) {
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
    ServerWait wait(quit_, kReleaseWaitMilliseconds);
    Sync(connection_, wait);
  }
  Disconnect();
}

}  // namespace

std::unique_ptr<KeySource> CreateX11KeySource() { return std::make_unique<X11KeySource>(); }

}  // namespace volknob
