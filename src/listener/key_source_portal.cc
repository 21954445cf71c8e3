// The volume keys through the desktop portal's global shortcuts
// (org.freedesktop.portal.GlobalShortcuts), the way to them on Wayland.
//
// Each listener opens its own private connection to the session bus, binds
// the three keys in one portal session and reads the portal's Activated
// signals from that connection. libdbus-1 is loaded at run time, so the
// module loads where it is missing; only its headers' types are used here.
// Every wait on the bus polls its socket together with the quit request,
// so a bus or portal that stops answering holds up nothing for long.
#include <dbus/dbus.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/shared_library.h"
#include "listener/key_source.h"
#include "listener/key_source_choice.h"
#include "listener/quit_signal_posix.h"
#include "listener/server_timeline.h"

namespace volknob {
namespace {

// Every libdbus function this file calls.
// clang-format off
#define VOLKNOB_DBUS_FUNCTIONS(X) \
  X(threads_init_default) X(error_init) X(error_free) X(error_is_set) \
  X(connection_open_private) X(connection_close) X(connection_unref) X(connection_get_is_connected) \
  X(connection_get_unix_fd) X(connection_send) X(connection_read_write) X(connection_pop_message) \
  X(connection_has_messages_to_send) X(message_new_method_call) X(message_unref) X(message_get_type) \
  X(message_get_reply_serial) X(message_get_error_name) X(message_is_signal) X(message_get_path) \
  X(message_set_auto_start) X(message_iter_init) X(message_iter_init_append) X(message_iter_append_basic) \
  X(message_iter_open_container) X(message_iter_close_container) X(message_iter_get_arg_type) \
  X(message_iter_get_basic) X(message_iter_next) X(message_iter_recurse)
// clang-format on

struct DbusFunctions {
// The argument is a name, not an expression, so it takes no parentheses.
#define VOLKNOB_DECLARE(name) decltype(&::dbus_##name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  VOLKNOB_DBUS_FUNCTIONS(VOLKNOB_DECLARE)
#undef VOLKNOB_DECLARE
};

// The loaded library, or null where it is missing; loaded once and kept.
// Any thread.
const DbusFunctions* LoadDbus() {
  static DbusFunctions library;
  static const bool loaded = [] {
#define VOLKNOB_SLOT(name) {"dbus_" #name, reinterpret_cast<void**>(&library.name)},
    const LibraryFunction functions[] = {VOLKNOB_DBUS_FUNCTIONS(VOLKNOB_SLOT)};
#undef VOLKNOB_SLOT
    if (!LoadLibraryFunctions("libdbus-1.so.3", functions, std::size(functions))) return false;
    // libpulse may use libdbus on other threads of the process.
    return library.threads_init_default() != 0;
  }();
  return loaded ? &library : nullptr;
}

// Only once LoadDbus has succeeded, which any connection proves.
const DbusFunctions& Dbus() { return *LoadDbus(); }

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kShortcutsInterface[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char kRequestPathPrefix[] = "/org/freedesktop/portal/desktop/request/";
// KDE names the shortcuts' owner after it in System Settings.
constexpr char kSessionToken[] = "volknob";
// Where the desktops that offer the interface are named for the user.
constexpr char kDesktopsWithShortcuts[] =
    "KDE Plasma 5.27 and later and GNOME 48 and later offer it; VOLKNOB_KEY_SOURCE=x11 takes X11 grabs instead, "
    "which see the keys only while an X window has focus";

// How long each step of the setup waits for the bus and the portal, and how
// long after a quit request every wait ends, all of them together.
constexpr int kPortalAnswerMilliseconds = 5000;
constexpr int kQuitGraceMilliseconds = 250;
constexpr int kCloseWaitMilliseconds = 250;
// How long the answer to the shortcuts' binding may take: GNOME gives it
// once the user has approved them in a dialog.
constexpr int kUserApprovalMilliseconds = 120000;
// A held key: the portal tells its press once under Wayland, so the press
// repeats here as an X server repeats a held key (after 660 ms, every
// 40 ms), until the portal tells the release.
constexpr int64_t kRepeatDelayNanoseconds = 660'000'000;
constexpr int64_t kRepeatIntervalNanoseconds = 40'000'000;
// A release that never comes ends the repeats after this: the whole range
// takes 4 s of them.
constexpr int64_t kLongestHoldNanoseconds = 10'000'000'000;

struct Shortcut {
  uint32_t virtualKey;
  const char* id;
  const char* description;
  const char* trigger;
  int32_t qtKey;  // kglobalaccel names keys by Qt's key codes
  const char* keyName;
};

constexpr Shortcut kShortcuts[] = {
    {kVolumeUpKey, "volume-up", "Volume up", "XF86AudioRaiseVolume", 0x01000072, "Volume Up"},
    {kVolumeDownKey, "volume-down", "Volume down", "XF86AudioLowerVolume", 0x01000070, "Volume Down"},
    {kVolumeMuteKey, "volume-mute", "Mute", "XF86AudioMute", 0x01000071, "Volume Mute"},
};
constexpr size_t kShortcutCount = std::size(kShortcuts);

// The listener that holds the portal's shortcuts in this process, if any.
// kglobalaccel names them after the session token alone, so a second
// session of the process would share them, and its end would give back
// the first one's keys.
std::atomic<const void*> shortcutsHolder{nullptr};

// Any thread.
int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The limit of one wait for the bus: a deadline, brought forward once a quit
// request is in to a short grace after that request.
class BusWait {
 public:
  // Listener thread.
  BusWait(const QuitSignal& quit, int milliseconds)
      : quit_(quit), deadline_(MonotonicNanoseconds() / 1'000'000 + milliseconds) {}

  // Listener thread. Waits until `fd` reports one of `events` (true) or the
  // wait is over (false).
  bool Until(int fd, short events) {
    for (;;) {
      if (!quitSeen_ && quit_.posted()) {
        quitSeen_ = true;
        deadline_ = std::min(deadline_, quit_.postedAtMilliseconds() + kQuitGraceMilliseconds);
      }
      const int64_t left = deadline_ - MonotonicNanoseconds() / 1'000'000;
      if (left <= 0) return false;
      pollfd fds[2] = {{fd, events, 0}, {quitSeen_ ? -1 : quit_.fd(), POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
      if (fds[0].revents != 0) return true;
    }
  }

 private:
  const QuitSignal& quit_;
  int64_t deadline_;
  bool quitSeen_ = false;
};

// Owns one reference to a message.
struct MessageUnref {
  void operator()(DBusMessage* message) const { Dbus().message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Listener thread. Appends a string-keyed variant entry of a{sv}.
void AppendEntry(DBusMessageIter* dict, const char* key, int type, const char* typeSignature, const void* value) {
  const DbusFunctions& d = Dbus();
  DBusMessageIter entry;
  DBusMessageIter variant;
  d.message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  d.message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  d.message_iter_open_container(&entry, DBUS_TYPE_VARIANT, typeSignature, &variant);
  d.message_iter_append_basic(&variant, type, value);
  d.message_iter_close_container(&entry, &variant);
  d.message_iter_close_container(dict, &entry);
}

// Listener thread. Appends the three keys as a(sa{sv}).
void AppendShortcuts(DBusMessageIter* into) {
  const DbusFunctions& d = Dbus();
  DBusMessageIter list;
  d.message_iter_open_container(into, DBUS_TYPE_ARRAY, "(sa{sv})", &list);
  for (const Shortcut& shortcut : kShortcuts) {
    DBusMessageIter item;
    DBusMessageIter options;
    d.message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &item);
    d.message_iter_append_basic(&item, DBUS_TYPE_STRING, &shortcut.id);
    d.message_iter_open_container(&item, DBUS_TYPE_ARRAY, "{sv}", &options);
    AppendEntry(&options, "description", DBUS_TYPE_STRING, "s", &shortcut.description);
    AppendEntry(&options, "preferred_trigger", DBUS_TYPE_STRING, "s", &shortcut.trigger);
    d.message_iter_close_container(&item, &options);
    d.message_iter_close_container(&list, &item);
  }
  d.message_iter_close_container(into, &list);
}

// Listener thread. The string (or object path) value under `key` in the
// a{sv} at `dict`; empty when there is none.
std::string LookUpString(DBusMessageIter* dict, const char* key) {
  const DbusFunctions& d = Dbus();
  if (d.message_iter_get_arg_type(dict) != DBUS_TYPE_ARRAY) return {};
  DBusMessageIter entries;
  d.message_iter_recurse(dict, &entries);
  for (; d.message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY; d.message_iter_next(&entries)) {
    DBusMessageIter entry;
    d.message_iter_recurse(&entries, &entry);
    const char* name = nullptr;
    if (d.message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
    d.message_iter_get_basic(&entry, &name);
    if (strcmp(name, key) != 0 || !d.message_iter_next(&entry)) continue;
    DBusMessageIter variant;
    d.message_iter_recurse(&entry, &variant);
    const int type = d.message_iter_get_arg_type(&variant);
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return {};
    const char* value = nullptr;
    d.message_iter_get_basic(&variant, &value);
    return value;
  }
  return {};
}

// The portal request path for `token` of the connection named `sender`
// (":1.11" gives "1_11").
std::string RequestPath(const std::string& sender, const std::string& token) {
  std::string element = sender.substr(sender.empty() || sender[0] != ':' ? 0 : 1);
  std::replace(element.begin(), element.end(), '.', '_');
  return kRequestPathPrefix + element + "/" + token;
}

// A token for each request, unique in the process.
std::string NextRequestToken() {
  static std::atomic<unsigned> counter{0};
  return "volknob_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

class PortalKeySource final : public KeySource {
 public:
  PortalKeySource() {
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtimeDir = getenv("XDG_RUNTIME_DIR");
    // Never libdbus's autolaunch, which would start a bus through X11.
    if (address != nullptr && address[0] != '\0') {
      address_ = address;
    } else if (runtimeDir != nullptr && runtimeDir[0] != '\0') {
      address_ = std::string("unix:path=") + runtimeDir + "/bus";
    }
    const char* appId = getenv("VOLKNOB_APP_ID");
    if (appId != nullptr) appId_ = appId;
    idOf_.fill(-1);
  }
  ~PortalKeySource() override {
    Disconnect();
    LetGoOfShortcuts();
  }
  PortalKeySource(const PortalKeySource&) = delete;
  PortalKeySource& operator=(const PortalKeySource&) = delete;

  // Listener thread. Nothing to bind: the quit request is a flag and an
  // eventfd, and the bus is opened by the first registration.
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
  enum class Setup { NotTried, Bound, Failed };

  bool Bind();
  void LetGoOfShortcuts();
  bool Connect(BusWait& wait);
  void Disconnect();
  bool Send(DBusMessage* message, uint32_t* serial);
  // Waits for the first message that `match` accepts, keeping the others
  // for GetMessage; null when the bus went away or `wait` is over.
  Message Await(const std::function<bool(DBusMessage*)>& match, BusWait& wait);
  // Sends `call` and waits for its reply or error; null when none came.
  Message Call(DBusMessage* call, BusWait& wait);
  // Sends a portal request and waits, as `wait` allows, for the portal to
  // take it, and then, as `answerWait` allows, for its Response, which
  // `response` receives; false with failureReason_ set when it failed or the
  // portal answered with a code other than 0.
  bool Request(DBusMessage* call, const std::string& token, BusWait& wait, BusWait& answerWait, Message* response);
  bool Refuse(KeyRefusal refusal, std::string reason);
  void FindHolders(BusWait& wait);
  void UnregisterShortcuts(BusWait& wait);
  bool TakeMessage(DBusMessage* message, KeyMessage* out);
  KeyMessage Press(size_t shortcut, int64_t stamp, int64_t granularity);
  KeyMessage NextBeforeQuit();

  QuitSignal quit_;
  std::string address_;
  std::string appId_;
  DBusConnection* connection_ = nullptr;
  std::string uniqueName_;
  std::string session_;       // the portal session's object path, once created
  std::string ourComponent_;  // kglobalaccel's name for the portal's shortcuts, where it runs
  Setup setup_ = Setup::NotTried;
  KeyRefusal refusal_ = KeyRefusal::NoDisplay;
  std::string failureReason_;
  std::array<std::string, kShortcutCount> holders_;  // who else holds each key, empty when none
  std::array<int, kShortcutCount> idOf_;             // registration id by shortcut
  std::deque<Message> kept_;                         // arrived while waiting for something else
  ServerTimeline timeline_;
  // The key held now, for the repeats that the portal does not send.
  int heldShortcut_ = -1;
  int64_t heldSince_ = 0;
  int64_t nextRepeatAt_ = 0;
  bool readBeforeQuit_ = false;
  std::deque<KeyMessage> pressesBeforeQuit_;
  WaitCompanion* companion_ = nullptr;
  std::vector<pollfd> waited_;
  std::vector<WatchedDescriptor> companionWatch_;
};

// Listener thread.
bool PortalKeySource::Refuse(KeyRefusal refusal, std::string reason) {
  refusal_ = refusal;
  failureReason_ = std::move(reason);
  setup_ = Setup::Failed;
  return false;
}

// Listener thread.
bool PortalKeySource::Send(DBusMessage* message, uint32_t* serial) {
  dbus_uint32_t sent = 0;
  if (message == nullptr || Dbus().connection_send(connection_, message, &sent) == 0) return false;
  if (serial != nullptr) *serial = sent;
  return true;
}

// Listener thread.
Message PortalKeySource::Await(const std::function<bool(DBusMessage*)>& match, BusWait& wait) {
  const DbusFunctions& d = Dbus();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (match(it->get())) {
      Message found = std::move(*it);
      kept_.erase(it);
      return found;
    }
  }
  for (;;) {
    d.connection_read_write(connection_, 0);
    while (DBusMessage* message = d.connection_pop_message(connection_)) {
      if (match(message)) return Message(message);
      kept_.emplace_back(message);
    }
    if (d.connection_get_is_connected(connection_) == 0) return nullptr;
    int fd = -1;
    if (d.connection_get_unix_fd(connection_, &fd) == 0) return nullptr;
    const short events = static_cast<short>(POLLIN | (d.connection_has_messages_to_send(connection_) ? POLLOUT : 0));
    if (!wait.Until(fd, events)) return nullptr;
  }
}

// Listener thread.
Message PortalKeySource::Call(DBusMessage* call, BusWait& wait) {
  const Message owned(call);
  uint32_t serial = 0;
  if (!Send(call, &serial)) return nullptr;
  const DbusFunctions& d = Dbus();
  return Await(
      [&d, serial](DBusMessage* message) {
        const int type = d.message_get_type(message);
        return (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
               d.message_get_reply_serial(message) == serial;
      },
      wait);
}

// Listener thread. Opens the private connection and says Hello, without
// any of libdbus's blocking calls.
bool PortalKeySource::Connect(BusWait& wait) {
  const DbusFunctions& d = Dbus();
  DBusError error;
  d.error_init(&error);
  connection_ = d.connection_open_private(address_.c_str(), &error);
  if (connection_ == nullptr) {
    const std::string why = d.error_is_set(&error) != 0 ? error.message : "no answer";
    d.error_free(&error);
    return Refuse(KeyRefusal::NoDisplay, "cannot connect to the session bus at " + address_ + ": " + why);
  }
  Message hello =
      Call(d.message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"), wait);
  DBusMessageIter args;
  const char* name = nullptr;
  if (hello && d.message_get_type(hello.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
      d.message_iter_init(hello.get(), &args) != 0 && d.message_iter_get_arg_type(&args) == DBUS_TYPE_STRING) {
    d.message_iter_get_basic(&args, &name);
    uniqueName_ = name;
    return true;
  }
  return Refuse(KeyRefusal::NoDisplay, "the session bus at " + address_ + " did not answer in time");
}

// Listener thread, or the JavaScript thread from the destructor.
void PortalKeySource::Disconnect() {
  kept_.clear();
  if (connection_ == nullptr) return;
  Dbus().connection_close(connection_);
  Dbus().connection_unref(connection_);
  connection_ = nullptr;
}

// Listener thread.
bool PortalKeySource::Request(DBusMessage* call, const std::string& token, BusWait& wait, BusWait& answerWait,
                              Message* response) {
  const DbusFunctions& d = Dbus();
  Message reply = Call(call, wait);
  if (!reply) return Refuse(KeyRefusal::NoDisplay, "the desktop portal did not answer in time");
  if (d.message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
    return Refuse(KeyRefusal::NoDisplay,
                  std::string("the desktop portal refused the request: ") + d.message_get_error_name(reply.get()));
  }
  // The path the portal answers on; older portals may not use the token's.
  std::string path = RequestPath(uniqueName_, token);
  DBusMessageIter args;
  if (d.message_iter_init(reply.get(), &args) != 0 && d.message_iter_get_arg_type(&args) == DBUS_TYPE_OBJECT_PATH) {
    const char* handle = nullptr;
    d.message_iter_get_basic(&args, &handle);
    path = handle;
  }
  *response = Await(
      [&d, &path](DBusMessage* message) {
        const char* at = d.message_get_path(message);
        return d.message_is_signal(message, "org.freedesktop.portal.Request", "Response") != 0 && at != nullptr &&
               path == at;
      },
      answerWait);
  if (!*response) return Refuse(KeyRefusal::NoDisplay, "the desktop portal did not answer in time");
  uint32_t code = 0;
  if (d.message_iter_init(response->get(), &args) != 0 && d.message_iter_get_arg_type(&args) == DBUS_TYPE_UINT32) {
    d.message_iter_get_basic(&args, &code);
  }
  if (code != 0) {
    const char* meaning = code == 1 ? "the user cancelled it" : "the desktop refused it";
    return Refuse(KeyRefusal::NoDisplay, "the desktop portal answered the global shortcuts request with code " +
                                             std::to_string(code) + " (" + meaning + ")");
  }
  return true;
}

// Listener thread. Asks kglobalaccel, where it runs, who else holds each
// key: KDE gives a key to its first registrant, and the portal still
// reports the key as bound when another component has it.
void PortalKeySource::FindHolders(BusWait& wait) {
  const DbusFunctions& d = Dbus();
  for (size_t i = 0; i < kShortcutCount; ++i) {
    DBusMessage* call = d.message_new_method_call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel",
                                                  "getGlobalShortcutsByKey");
    if (call == nullptr) return;
    d.message_set_auto_start(call, 0);  // never start kglobalaccel where the desktop has none
    DBusMessageIter args;
    d.message_iter_init_append(call, &args);
    const dbus_int32_t key = kShortcuts[i].qtKey;
    d.message_iter_append_basic(&args, DBUS_TYPE_INT32, &key);
    const Message reply = Call(call, wait);
    if (!reply || d.message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN) return;
    // a(ssssssaiai): each shortcut's names and keys.
    DBusMessageIter list;
    if (d.message_iter_init(reply.get(), &list) == 0 || d.message_iter_get_arg_type(&list) != DBUS_TYPE_ARRAY) continue;
    DBusMessageIter shortcuts;
    d.message_iter_recurse(&list, &shortcuts);
    for (; d.message_iter_get_arg_type(&shortcuts) == DBUS_TYPE_STRUCT; d.message_iter_next(&shortcuts)) {
      DBusMessageIter fields;
      d.message_iter_recurse(&shortcuts, &fields);
      std::vector<std::string> names;
      for (; d.message_iter_get_arg_type(&fields) == DBUS_TYPE_STRING; d.message_iter_next(&fields)) {
        const char* value = nullptr;
        d.message_iter_get_basic(&fields, &value);
        names.emplace_back(value);
      }
      if (names.size() < 6) continue;
      // actionUnique, actionFriendly, componentUnique, componentFriendly,
      // contextUnique, contextFriendly. The portal's component is named
      // after the session token ("token_" before it from Plasma 6).
      const std::string& action = names[0];
      const std::string& component = names[2];
      const bool ours = component == kSessionToken || component == std::string("token_") + kSessionToken;
      if (ours) {
        ourComponent_ = component;
        continue;
      }
      std::string holder = "kglobalaccel component \"";
      holder.append(component).append("\" (action \"").append(action).append("\")");
      holders_[i] = std::move(holder);
      break;
    }
  }
}

// Listener thread. kglobalaccel keeps a closed session's keys assigned to
// the portal's component, so that no other component (Plasma's audio applet
// at the next login) could take them: they are given back here.
void PortalKeySource::UnregisterShortcuts(BusWait& wait) {
  if (ourComponent_.empty()) return;
  const DbusFunctions& d = Dbus();
  for (const Shortcut& shortcut : kShortcuts) {
    DBusMessage* call =
        d.message_new_method_call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "unRegister");
    if (call == nullptr) return;
    d.message_set_auto_start(call, 0);
    DBusMessageIter args;
    DBusMessageIter names;
    d.message_iter_init_append(call, &args);
    d.message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &names);
    const char* fields[] = {ourComponent_.c_str(), shortcut.id, ourComponent_.c_str(), shortcut.description};
    for (const char* field : fields) d.message_iter_append_basic(&names, DBUS_TYPE_STRING, &field);
    d.message_iter_close_container(&args, &names);
    if (!Call(call, wait)) return;
  }
}

// Listener thread, or the JavaScript thread from the destructor.
void PortalKeySource::LetGoOfShortcuts() {
  const void* self = this;
  shortcutsHolder.compare_exchange_strong(self, nullptr);
}

// Listener thread. Opens the bus and binds all three keys in one session.
bool PortalKeySource::Bind() {
  if (quit_.fd() < 0) return Refuse(KeyRefusal::NoDisplay, "no quit signal could be made");
  if (address_.empty()) {
    return Refuse(KeyRefusal::NoDisplay, "no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
  }
  if (LoadDbus() == nullptr) return Refuse(KeyRefusal::NoDisplay, "libdbus-1.so.3 is missing");
  const void* none = nullptr;
  if (!shortcutsHolder.compare_exchange_strong(none, this)) {
    return Refuse(KeyRefusal::Held, "another listener of this process (a Worker's, say) holds the portal's shortcuts");
  }
  const DbusFunctions& d = Dbus();
  BusWait wait(quit_, kPortalAnswerMilliseconds);
  if (!Connect(wait)) return false;

  // The signals, subscribed before the first request so that none is missed.
  std::string requests = RequestPath(uniqueName_, "");
  requests.pop_back();
  const std::string rules[] = {
      "type='signal',interface='org.freedesktop.portal.Request',member='Response',path_namespace='" + requests + "'",
      std::string("type='signal',sender='") + kPortalName + "',interface='" + kShortcutsInterface +
          "',member='Activated'",
      std::string("type='signal',sender='") + kPortalName + "',interface='" + kShortcutsInterface +
          "',member='Deactivated'",
  };
  for (const std::string& rule : rules) {
    DBusMessage* call = d.message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch");
    if (call == nullptr) return Refuse(KeyRefusal::NoDisplay, "out of memory");
    DBusMessageIter args;
    d.message_iter_init_append(call, &args);
    const char* text = rule.c_str();
    d.message_iter_append_basic(&args, DBUS_TYPE_STRING, &text);
    const Message reply = Call(call, wait);
    if (!reply || d.message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      return Refuse(KeyRefusal::NoDisplay, "the session bus at " + address_ + " did not answer in time");
    }
  }

  // An application id, registered first where the portal asks for one
  // (xdg-desktop-portal 1.20 and later); older portals have no registry.
  std::string registration;
  if (!appId_.empty()) {
    DBusMessage* call =
        d.message_new_method_call(kPortalName, kPortalPath, "org.freedesktop.host.portal.Registry", "Register");
    if (call == nullptr) return Refuse(KeyRefusal::NoDisplay, "out of memory");
    DBusMessageIter args;
    DBusMessageIter options;
    d.message_iter_init_append(call, &args);
    const char* id = appId_.c_str();
    d.message_iter_append_basic(&args, DBUS_TYPE_STRING, &id);
    d.message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
    d.message_iter_close_container(&args, &options);
    const Message reply = Call(call, wait);
    if (!reply) return Refuse(KeyRefusal::NoDisplay, "the desktop portal did not answer in time");
    const char* errorName = d.message_get_error_name(reply.get());
    if (errorName != nullptr && strcmp(errorName, DBUS_ERROR_UNKNOWN_METHOD) != 0 &&
        strcmp(errorName, DBUS_ERROR_UNKNOWN_INTERFACE) != 0) {
      registration = std::string("; registering the application id \"") + appId_ + "\" failed (" + errorName +
                     "): it needs a matching " + appId_ + ".desktop file";
    }
  }

  // Whether the portal has the interface at all.
  {
    DBusMessage* call = d.message_new_method_call(kPortalName, kPortalPath, DBUS_INTERFACE_PROPERTIES, "Get");
    if (call == nullptr) return Refuse(KeyRefusal::NoDisplay, "out of memory");
    DBusMessageIter args;
    d.message_iter_init_append(call, &args);
    const char* interface = kShortcutsInterface;
    const char* property = "version";
    d.message_iter_append_basic(&args, DBUS_TYPE_STRING, &interface);
    d.message_iter_append_basic(&args, DBUS_TYPE_STRING, &property);
    const Message reply = Call(call, wait);
    if (!reply) return Refuse(KeyRefusal::NoDisplay, "the desktop portal did not answer in time");
    if (const char* errorName = d.message_get_error_name(reply.get())) {
      const bool noPortal =
          strcmp(errorName, DBUS_ERROR_SERVICE_UNKNOWN) == 0 || strcmp(errorName, DBUS_ERROR_NAME_HAS_NO_OWNER) == 0;
      // GDBus answers a property of an interface it does not export with
      // InvalidArgs; any other error is the portal's own, told by its name.
      const bool noShortcuts = strcmp(errorName, DBUS_ERROR_INVALID_ARGS) == 0 ||
                               strcmp(errorName, DBUS_ERROR_UNKNOWN_INTERFACE) == 0 ||
                               strcmp(errorName, DBUS_ERROR_UNKNOWN_PROPERTY) == 0;
      const std::string lack =
          noPortal ? "no desktop portal (org.freedesktop.portal.Desktop) runs on the session bus"
          : noShortcuts
              ? "the session's desktop portal has no global shortcuts (org.freedesktop.portal.GlobalShortcuts)"
              : std::string("the desktop portal did not tell its global shortcuts' version (") + errorName + ")";
      return Refuse(KeyRefusal::NoDisplay, lack + "; " + kDesktopsWithShortcuts + registration);
    }
  }

  Message response;
  {
    const std::string token = NextRequestToken();
    DBusMessage* call = d.message_new_method_call(kPortalName, kPortalPath, kShortcutsInterface, "CreateSession");
    if (call == nullptr) return Refuse(KeyRefusal::NoDisplay, "out of memory");
    DBusMessageIter args;
    DBusMessageIter options;
    d.message_iter_init_append(call, &args);
    d.message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
    const char* handleToken = token.c_str();
    const char* sessionToken = kSessionToken;
    AppendEntry(&options, "handle_token", DBUS_TYPE_STRING, "s", &handleToken);
    AppendEntry(&options, "session_handle_token", DBUS_TYPE_STRING, "s", &sessionToken);
    // xdg-desktop-portal-kde 5.27 reads the shortcuts only from here.
    DBusMessageIter entry;
    DBusMessageIter variant;
    const char* key = "shortcuts";
    d.message_iter_open_container(&options, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    d.message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    d.message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a(sa{sv})", &variant);
    AppendShortcuts(&variant);
    d.message_iter_close_container(&entry, &variant);
    d.message_iter_close_container(&options, &entry);
    d.message_iter_close_container(&args, &options);
    if (!Request(call, token, wait, wait, &response)) {
      failureReason_ += registration;
      return false;
    }
    DBusMessageIter results;
    d.message_iter_init(response.get(), &results);
    d.message_iter_next(&results);
    session_ = LookUpString(&results, "session_handle");
    if (session_.empty()) return Refuse(KeyRefusal::NoDisplay, "the desktop portal created no shortcuts session");
  }
  {
    const std::string token = NextRequestToken();
    DBusMessage* call = d.message_new_method_call(kPortalName, kPortalPath, kShortcutsInterface, "BindShortcuts");
    if (call == nullptr) return Refuse(KeyRefusal::NoDisplay, "out of memory");
    DBusMessageIter args;
    DBusMessageIter options;
    d.message_iter_init_append(call, &args);
    const char* session = session_.c_str();
    const char* parentWindow = "";
    const char* handleToken = token.c_str();
    d.message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &session);
    AppendShortcuts(&args);
    d.message_iter_append_basic(&args, DBUS_TYPE_STRING, &parentWindow);
    d.message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
    AppendEntry(&options, "handle_token", DBUS_TYPE_STRING, "s", &handleToken);
    d.message_iter_close_container(&args, &options);
    // GNOME asks the user to approve the shortcuts before it answers.
    BusWait approval(quit_, kUserApprovalMilliseconds);
    if (!Request(call, token, wait, approval, &response)) return false;
  }
  BusWait holdersWait(quit_, kPortalAnswerMilliseconds);
  FindHolders(holdersWait);
  setup_ = Setup::Bound;
  return true;
}

// Listener thread. The first registration binds all three keys; each
// registration then tells whether its own key came to this listener.
bool PortalKeySource::RegisterHotKey(int id, uint32_t virtualKey) {
  if (setup_ == Setup::NotTried) Bind();
  if (setup_ != Setup::Bound) return false;
  for (size_t i = 0; i < kShortcutCount; ++i) {
    if (kShortcuts[i].virtualKey != virtualKey) continue;
    if (!holders_[i].empty()) {
      refusal_ = KeyRefusal::Held;
      failureReason_ =
          std::string(kShortcuts[i].keyName) + " is held by " + holders_[i] + "; free it in System Settings, Shortcuts";
      return false;
    }
    idOf_[i] = id;
    return true;
  }
  refusal_ = KeyRefusal::NoDisplay;
  failureReason_.clear();
  return false;
}

// Listener thread.
KeyMessage PortalKeySource::Press(size_t shortcut, int64_t stamp, int64_t granularity) {
  return {KeyMessage::Kind::HotKey, static_cast<uint64_t>(idOf_[shortcut]), nullptr, stamp, granularity};
}

// Listener thread. Turns a message from the bus into a press (true) or
// nothing (false); a lost bus is a Disconnected message.
bool PortalKeySource::TakeMessage(DBusMessage* message, KeyMessage* out) {
  const DbusFunctions& d = Dbus();
  if (d.message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected") != 0) {
    *out = {KeyMessage::Kind::Disconnected, 0, "the session bus connection was lost"};
    return true;
  }
  const bool activated = d.message_is_signal(message, kShortcutsInterface, "Activated") != 0;
  const bool deactivated = d.message_is_signal(message, kShortcutsInterface, "Deactivated") != 0;
  if (!activated && !deactivated) return false;
  // (o session, s shortcut, t timestamp, a{sv} options)
  DBusMessageIter args;
  const char* session = nullptr;
  const char* id = nullptr;
  dbus_uint64_t timestamp = 0;
  if (d.message_iter_init(message, &args) == 0 || d.message_iter_get_arg_type(&args) != DBUS_TYPE_OBJECT_PATH)
    return false;
  d.message_iter_get_basic(&args, &session);
  if (session_ != session || !d.message_iter_next(&args) || d.message_iter_get_arg_type(&args) != DBUS_TYPE_STRING) {
    return false;
  }
  d.message_iter_get_basic(&args, &id);
  if (d.message_iter_next(&args) && d.message_iter_get_arg_type(&args) == DBUS_TYPE_UINT64) {
    d.message_iter_get_basic(&args, &timestamp);
  }
  for (size_t i = 0; i < kShortcutCount; ++i) {
    if (strcmp(kShortcuts[i].id, id) != 0 || idOf_[i] < 0) continue;
    if (deactivated) {
      // kglobalacceld may tell a release early; it only ends the repeats.
      if (heldShortcut_ == static_cast<int>(i)) heldShortcut_ = -1;
      return false;
    }
    // X server time in milliseconds on the X path, whose server repeats a
    // held key itself; 0 (no stamp) under Wayland, which tells a hold once.
    if (timestamp != 0) {
      heldShortcut_ = -1;
      *out = Press(i, timeline_.Stamp(static_cast<uint32_t>(timestamp)), kNanosecondsPerMillisecond);
      return true;
    }
    heldShortcut_ = static_cast<int>(i);
    heldSince_ = MonotonicNanoseconds();
    nextRepeatAt_ = heldSince_ + kRepeatDelayNanoseconds;
    *out = Press(i, 0, 0);
    return true;
  }
  return false;
}

// Listener thread. Once the quit request is in: the presses already read or
// waiting in the socket, in order, then Quit. The socket is read once.
KeyMessage PortalKeySource::NextBeforeQuit() {
  if (!readBeforeQuit_) {
    readBeforeQuit_ = true;
    if (connection_ != nullptr) {
      const DbusFunctions& d = Dbus();
      d.connection_read_write(connection_, 0);
      while (DBusMessage* message = d.connection_pop_message(connection_)) kept_.emplace_back(message);
      for (const Message& message : kept_) {
        KeyMessage press{};
        if (TakeMessage(message.get(), &press) && press.kind == KeyMessage::Kind::HotKey) {
          pressesBeforeQuit_.push_back(press);
        }
      }
      kept_.clear();
    }
  }
  if (pressesBeforeQuit_.empty()) return {KeyMessage::Kind::Quit, 0, nullptr};
  const KeyMessage press = pressesBeforeQuit_.front();
  pressesBeforeQuit_.pop_front();
  return press;
}

// Listener thread.
KeyMessage PortalKeySource::GetMessage() {
  const DbusFunctions& d = Dbus();
  for (;;) {
    if (quit_.posted()) return NextBeforeQuit();
    if (connection_ == nullptr) return {KeyMessage::Kind::Disconnected, 0, "no session bus connection"};
    while (!kept_.empty()) {
      const Message message = std::move(kept_.front());
      kept_.pop_front();
      KeyMessage out{};
      if (TakeMessage(message.get(), &out)) return out;
    }
    d.connection_read_write(connection_, 0);
    if (DBusMessage* popped = d.connection_pop_message(connection_)) {
      const Message message(popped);
      KeyMessage out{};
      if (TakeMessage(message.get(), &out)) return out;
      continue;
    }
    if (d.connection_get_is_connected(connection_) == 0) {
      return {KeyMessage::Kind::Disconnected, 0, "the session bus connection was lost"};
    }
    int timeout = -1;
    if (heldShortcut_ >= 0 && MonotonicNanoseconds() - heldSince_ > kLongestHoldNanoseconds) heldShortcut_ = -1;
    if (heldShortcut_ >= 0) {
      const int64_t now = MonotonicNanoseconds();
      if (now >= nextRepeatAt_) {
        nextRepeatAt_ = now + kRepeatIntervalNanoseconds;
        return Press(static_cast<size_t>(heldShortcut_), 0, 0);
      }
      timeout = static_cast<int>((nextRepeatAt_ - now + 999'999) / 1'000'000);
    }
    int fd = -1;
    d.connection_get_unix_fd(connection_, &fd);
    const short events = static_cast<short>(POLLIN | (d.connection_has_messages_to_send(connection_) ? POLLOUT : 0));
    waited_.assign({{fd, events, 0}, {quit_.fd(), POLLIN, 0}});
    if (companion_ != nullptr) {
      const int companionTimeout = companion_->RunReady(&companionWatch_);
      if (companionTimeout >= 0 && (timeout < 0 || companionTimeout < timeout)) timeout = companionTimeout;
      for (const WatchedDescriptor& watched : companionWatch_) waited_.push_back({watched.fd, watched.events, 0});
    }
    if (poll(waited_.data(), waited_.size(), timeout) < 0 && errno != EINTR) {
      return {KeyMessage::Kind::Failed, 0, "waiting on the session bus failed"};
    }
  }
}

// Listener thread. Closes the portal session and gives the keys back,
// waiting a little for each answer.
void PortalKeySource::ReleaseKeys() {
  if (connection_ != nullptr) {
    const DbusFunctions& d = Dbus();
    if (!session_.empty() && d.connection_get_is_connected(connection_) != 0) {
      BusWait wait(quit_, kCloseWaitMilliseconds);
      Call(d.message_new_method_call(kPortalName, session_.c_str(), "org.freedesktop.portal.Session", "Close"), wait);
      UnregisterShortcuts(wait);
    }
    session_.clear();
    Disconnect();
  }
  LetGoOfShortcuts();
}

}  // namespace

std::unique_ptr<KeySource> CreatePortalKeySource() { return std::make_unique<PortalKeySource>(); }

}  // namespace volknob
