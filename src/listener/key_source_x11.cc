// The volume keys on X11, over XCB.
//
// Each listener opens its own connection to the X server, takes passive key
// grabs on the root windows and reads the key events from that connection.
// XCB reports errors per request and a dead server as a connection error,
// so nothing here touches process-wide state (Xlib's error handlers would
// replace the host application's own, and Xlib exits the process when the
// server goes away).
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/shared_library.h"
#include "listener/key_source.h"
#include "listener/quit_signal_posix.h"
#include "listener/server_timeline.h"

namespace volknob {
namespace {

// Every libxcb function this file calls. libxcb is loaded when a listener
// first connects, so the module loads on machines without it and the
// listener then fails its registration like any other missing display.
// clang-format off
#define VOLKNOB_XCB_FUNCTIONS(X) \
  X(parse_display) X(connect_to_fd) X(disconnect) X(connection_has_error) X(get_file_descriptor) X(get_setup) \
  X(setup_roots_iterator) X(screen_next) X(flush) X(poll_for_event) X(poll_for_reply) \
  X(wait_for_reply) X(request_check) X(get_input_focus) X(get_keyboard_mapping) \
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

// Only once LoadXcb has succeeded, which any connection proves.
const XcbFunctions& Xcb() { return *LoadXcb(); }

constexpr uint32_t kRaiseVolumeKeysym = 0x1008FF13;  // XF86AudioRaiseVolume
constexpr uint32_t kLowerVolumeKeysym = 0x1008FF11;  // XF86AudioLowerVolume
constexpr uint32_t kMuteKeysym = 0x1008FF12;         // XF86AudioMute
constexpr uint32_t kNumLockKeysym = 0xFF7F;          // Num_Lock

// How long connecting, and then each registration, waits for the server to
// answer: a server that is stopped or swapped out fails the registration
// instead of holding the listener thread. How long after a quit request
// every wait for the server ends, all of them together, and how long giving
// the keys back waits for the server to confirm it: a stopped server must
// not hold up the end of the listener.
constexpr int kServerAnswerMilliseconds = 2000;
constexpr int kQuitGraceMilliseconds = 250;
constexpr int kReleaseWaitMilliseconds = 250;

constexpr int kX11TcpPort = 6000;  // plus the display number
// Xauthority entry families.
constexpr uint16_t kFamilyInternet = 0;
constexpr uint16_t kFamilyInternet6 = 6;
constexpr uint16_t kFamilyLocal = 256;
constexpr uint16_t kFamilyWild = 65535;
constexpr char kCookieProtocol[] = "MIT-MAGIC-COOKIE-1";
// Far more than any Xauthority file holds; a larger file is not read.
constexpr off_t kAuthorityFileLimit = 1 << 20;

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

// The limit of one wait for the server: a deadline, brought forward once a
// quit request is in to a short grace after that request, which every wait
// of the stop shares. A server that answers still finishes what it was
// asked; one that does not cannot hold up the end.
class ServerWait {
 public:
  // Listener thread.
  ServerWait(const QuitSignal& quit, int milliseconds)
      : quit_(quit), deadline_(MonotonicMilliseconds() + milliseconds) {}

  // Listener thread. Waits until `fd` reports one of `events` (true) or the
  // wait is over (false).
  bool Until(int fd, short events) {
    for (;;) {
      if (!quitSeen_ && quit_.posted()) {
        quitSeen_ = true;
        deadline_ = std::min(deadline_, quit_.postedAtMilliseconds() + kQuitGraceMilliseconds);
      }
      const int64_t left = deadline_ - MonotonicMilliseconds();
      if (left <= 0) return false;
      // The eventfd stays readable once signalled: watch it only until then.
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

// Where DISPLAY points: a host (empty or "unix" for this machine, or a
// socket's path) and the display number.
struct DisplayAddress {
  std::string host;
  int number = 0;
};

// Listener thread. XCB's own reading of DISPLAY.
bool ParseDisplay(const std::string& display, DisplayAddress* address) {
  if (display.empty()) return false;  // XCB would read the environment again
  char* host = nullptr;
  int screen = 0;
  if (Xcb().parse_display(display.c_str(), &host, &address->number, &screen) == 0) return false;
  address->host = host;
  free(host);
  return true;
}

// Listener thread. Connects the non-blocking socket `fd`, waiting for the
// connection as `wait` allows.
bool ConnectSocket(int fd, const sockaddr* address, socklen_t length, ServerWait& wait) {
  if (connect(fd, address, length) == 0) return true;
  // A local socket connects at once or not at all (EAGAIN: the server's
  // backlog is full); TCP goes on in the background.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!wait.Until(fd, POLLOUT)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Listener thread. A socket connected to the local socket `path`, in the
// abstract namespace or as a file; -1 when that fails.
int OpenLocalSocket(const std::string& path, bool abstract, ServerWait& wait) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name starts with a NUL and is as long as its bytes.
  const size_t start = abstract ? 1 : 0;
  if (start + path.size() >= sizeof address.sun_path) return -1;
  memcpy(address.sun_path + start, path.data(), path.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + start + path.size() + (abstract ? 0 : 1));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (ConnectSocket(fd, reinterpret_cast<const sockaddr*>(&address), length, wait)) return fd;
  close(fd);
  return -1;
}

// Listener thread. A socket connected to display `number` of `host` over
// TCP; -1 when that fails. The name lookup asks the resolver, not the X
// server, and ends by the resolver's own time limits.
int OpenTcpSocket(std::string host, int number, ServerWait& wait) {
  if (number < 0 || number > 65535 - kX11TcpPort) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);  // an IPv6 address in brackets
    hints.ai_family = AF_INET6;
    hints.ai_flags |= AI_NUMERICHOST;
  }
  if (host.empty()) host = "localhost";
  const std::string port = std::to_string(kX11TcpPort + number);
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &results) != 0) return -1;
  int fd = -1;
  for (const addrinfo* candidate = results; candidate != nullptr && fd < 0; candidate = candidate->ai_next) {
    fd = socket(candidate->ai_family, candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, candidate->ai_protocol);
    if (fd < 0) continue;
    // Each press is a small event that must not wait for more to fill a packet.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (!ConnectSocket(fd, candidate->ai_addr, candidate->ai_addrlen, wait)) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(results);
  return fd;
}

// Listener thread. A socket connected to the display, tried the way XCB
// tries it: a path as given; this machine's display in the abstract
// namespace, then as a file, then (with no host named) over TCP; any other
// host over TCP. -1 when none answers.
int OpenDisplaySocket(const DisplayAddress& display, ServerWait& wait) {
  const std::string& host = display.host;
  if (!host.empty() && host.front() == '/') return OpenLocalSocket(host, false, wait);
  if (!host.empty() && host != "unix") return OpenTcpSocket(host, display.number, wait);
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(display.number);
  int fd = OpenLocalSocket(path, true, wait);
  if (fd < 0) fd = OpenLocalSocket(path, false, wait);
  if (fd < 0 && host.empty()) fd = OpenTcpSocket(host, display.number, wait);
  return fd;
}

// Who this client is to the server, as Xauthority entries name it.
struct AuthorityAddress {
  uint16_t family;
  std::string address;
};

// Listener thread. As XCB names it: by its address for a TCP connection
// from another machine, else as this host by name.
bool AuthorityAddressOf(int fd, AuthorityAddress* self) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  self->family = kFamilyLocal;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    const char* bytes = nullptr;
    size_t size = 0;
    if (peer.ss_family == AF_INET6) {
      const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
      bytes = reinterpret_cast<const char*>(&in6);
      size = sizeof in6;
      if (IN6_IS_ADDR_V4MAPPED(&in6)) {
        bytes += 12;
        size = 4;
      } else if (!IN6_IS_ADDR_LOOPBACK(&in6)) {
        self->family = kFamilyInternet6;
      }
    } else if (peer.ss_family == AF_INET) {
      const in_addr& in = reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
      bytes = reinterpret_cast<const char*>(&in);
      size = sizeof in;
    }
    if (size == 4) {
      uint32_t ip = 0;
      memcpy(&ip, bytes, 4);
      if (ip != htonl(INADDR_LOOPBACK)) self->family = kFamilyInternet;
    }
    if (self->family != kFamilyLocal) {
      self->address.assign(bytes, size);
      return true;
    }
  }
  char hostname[256] = {};
  if (gethostname(hostname, sizeof hostname - 1) != 0) return false;
  self->address = hostname;
  return true;
}

// Listener thread. The whole of a regular file, or false.
bool ReadSmallFile(const std::string& path, std::string* contents) {
  // Non-blocking, so that a FIFO in its place cannot hold up the open.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat status {};
  bool readOk = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= kAuthorityFileLimit;
  char buffer[4096];
  while (readOk) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      readOk = got == 0;
      break;
    }
    contents->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return readOk;
}

// Listener thread. The cookie that Xlib and XCB would send to display
// `number` from the Xauthority file `path`: the data of its first
// MIT-MAGIC-COOKIE-1 entry that is for any address (family Wild) or for
// `self`, and for any display (no number) or this one. Entries of other
// protocols are passed over. Empty when none.
std::string FindCookie(const std::string& path, const AuthorityAddress& self, int number) {
  std::string file;
  if (path.empty() || !ReadSmallFile(path, &file)) return {};
  size_t at = 0;
  const auto readCount = [&file, &at](uint16_t* count) {
    if (file.size() - at < 2) return false;
    *count = static_cast<uint16_t>(static_cast<uint8_t>(file[at]) << 8 | static_cast<uint8_t>(file[at + 1]));
    at += 2;
    return true;
  };
  const auto readField = [&file, &at, &readCount](std::string* field) {
    uint16_t length = 0;
    if (!readCount(&length) || file.size() - at < length) return false;
    field->assign(file, at, length);
    at += length;
    return true;
  };
  const std::string display = std::to_string(number);
  for (;;) {
    uint16_t family = 0;
    std::string address;
    std::string entryDisplay;
    std::string protocol;
    std::string data;
    if (!readCount(&family) || !readField(&address) || !readField(&entryDisplay) || !readField(&protocol) ||
        !readField(&data)) {
      return {};
    }
    const bool forAddress = family == kFamilyWild || (family == self.family && address == self.address);
    const bool forDisplay = entryDisplay.empty() || entryDisplay == display;
    if (forAddress && forDisplay && protocol == kCookieProtocol) return data;
  }
}

// Listener thread. Sends all of `bytes` on the non-blocking socket `fd`.
bool SendAll(int fd, const std::string& bytes, ServerWait& wait) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t done = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (done > 0) {
      sent += static_cast<size_t>(done);
      continue;
    }
    const bool wouldBlock = done < 0 && errno == EAGAIN;
    const bool interrupted = done < 0 && errno == EINTR;
    if (!interrupted && !(wouldBlock && wait.Until(fd, POLLOUT))) return false;
  }
  return true;
}

// Listener thread. Reads exactly `size` bytes from the non-blocking socket
// `fd` into `bytes`.
bool ReceiveAll(int fd, size_t size, ServerWait& wait, std::string* bytes) {
  bytes->assign(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t done = recv(fd, &(*bytes)[got], size - got, 0);
    if (done > 0) {
      got += static_cast<size_t>(done);
      continue;
    }
    const bool wouldBlock = done < 0 && errno == EAGAIN;
    const bool interrupted = done < 0 && errno == EINTR;
    if (!interrupted && !(wouldBlock && wait.Until(fd, POLLIN))) return false;
  }
  return true;
}

uint16_t LittleEndian16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

// How the server answered a connection setup.
enum class SetupAnswer { Accepted, Refused, NoAnswer };

// The longest reason of a refusal that is passed on.
constexpr size_t kLongestRefusalReason = 200;

// Listener thread. The X protocol's connection setup on `fd`, as XCB would
// send it, up to the server's verdict. XCB itself writes a refusal's reason
// to the process's stderr and reports only a broken connection, so each
// connection asks here first, on a socket of its own. `reason` receives a
// refusal's reason, printable characters only.
SetupAnswer ExchangeSetup(int fd, const xcb_auth_info_t* auth, ServerWait& wait, std::string* reason) {
  const auto padded = [](std::string bytes) {
    bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
    return bytes;
  };
  const std::string name = auth != nullptr ? std::string(auth->name, static_cast<size_t>(auth->namelen)) : "";
  const std::string data = auth != nullptr ? std::string(auth->data, static_cast<size_t>(auth->datalen)) : "";
  // Little-endian ('l'), protocol 11.0, then the lengths of the
  // authorization's name and data, each padded to four bytes after.
  std::string request = {'l', 0, 11, 0, 0, 0};
  for (const size_t length : {name.size(), data.size(), size_t{0}}) {
    request += static_cast<char>(length & 0xff);
    request += static_cast<char>(length >> 8 & 0xff);
  }
  request += padded(name) + padded(data);
  std::string header;
  if (!SendAll(fd, request, wait) || !ReceiveAll(fd, 8, wait, &header)) return SetupAnswer::NoAnswer;
  const auto status = static_cast<uint8_t>(header[0]);
  if (status == 1) return SetupAnswer::Accepted;  // success; the rest is XCB's to read
  // Failed: the reason's length in byte 1. Authenticate: the whole extra
  // data is the reason, padded with NULs.
  std::string extra;
  if ((status != 0 && status != 2) || !ReceiveAll(fd, size_t{LittleEndian16(header, 6)} * 4, wait, &extra)) {
    return SetupAnswer::NoAnswer;
  }
  if (status == 0) extra.resize(std::min(extra.size(), size_t{static_cast<uint8_t>(header[1])}));
  reason->clear();
  for (const char c : extra) {
    if (c >= ' ' && c <= '~' && reason->size() < kLongestRefusalReason) *reason += c;
  }
  while (!reason->empty() && reason->back() == ' ') reason->pop_back();
  if (reason->empty()) *reason = "no reason given";
  return SetupAnswer::Refused;
}

// Listener thread. XCB's connection setup on `fd`, which stays the
// caller's, followed by `setUp` on the new connection. XCB waits for the
// server's answer without a limit, so both run on a short-lived thread
// while this one waits as `wait` allows; a wait that ends first shuts the
// socket down, which ends XCB's at once. The thread is joined before the
// return. Null when no connection came of it or `setUp` failed.
xcb_connection_t* Handshake(int fd, xcb_auth_info_t* auth, ServerWait& wait,
                            const std::function<bool(xcb_connection_t*)>& setUp) {
  const XcbFunctions& x = Xcb();
  const int done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (done < 0) return nullptr;
  // XCB gets a duplicate to own and close, so the shutdown below always
  // acts on this socket and never on a descriptor number the process has
  // meanwhile reused.
  const int xcbFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  xcb_connection_t* connection = nullptr;
  bool setUpDone = false;
  std::thread connector;
  if (xcbFd >= 0) {
    try {
      // The thread inherits this one's signal mask, SIGPIPE blocked; a
      // SIGPIPE raised on it ends with it.
      connector = std::thread([&x, &connection, &setUpDone, &setUp, xcbFd, auth, done] {
        // Connector thread.
        connection = x.connect_to_fd(xcbFd, auth);
        setUpDone = x.connection_has_error(connection) == 0 && setUp(connection);
        const uint64_t one = 1;
        while (write(done, &one, sizeof one) < 0 && errno == EINTR) {
        }
      });
    } catch (const std::system_error&) {
      close(xcbFd);
    }
  }
  if (connector.joinable()) {
    const bool answered = wait.Until(done, POLLIN);
    if (!answered) shutdown(fd, SHUT_RDWR);
    connector.join();
    if (!answered || !setUpDone || x.connection_has_error(connection) != 0) {
      x.disconnect(connection);  // frees a connection made too late; nothing for XCB's error object
      connection = nullptr;
    }
  }
  close(done);
  return connection;
}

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
  std::string RefusalReason() const override { return refusalReason_; }
  // Listener thread.
  KeyRefusal WhyRefused() const override {
    return refusal_ == KeyRefusal::NoDisplay && !refusalReason_.empty() ? KeyRefusal::DisplayRefused : refusal_;
  }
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
  xcb_connection_t* OpenConnection(ServerWait& wait);
  bool ReadKeyboard(xcb_connection_t* connection);
  void Disconnect();
  // Waits for the reply to `sequence` until the connection breaks or `wait`
  // is over. Returns the reply (free it) or null; `error` receives an error
  // reply.
  void* WaitForReply(unsigned int sequence, ServerWait& wait, xcb_generic_error_t** error);
  // Waits, as WaitForReply, until the server has handled every request sent so far.
  bool Sync(ServerWait& wait);
  std::vector<xcb_keycode_t> KeycodesOf(uint32_t keysym) const;
  uint16_t NumLockMask(const xcb_get_modifier_mapping_reply_t* modifiers) const;
  KeyMessage Translate(const xcb_generic_event_t* event);
  KeyMessage NextBeforeQuit();

  QuitSignal quit_;
  std::string display_;        // empty when DISPLAY is unset, which fails the connection
  std::string authorityFile_;  // empty when there is none to read

  xcb_connection_t* connection_ = nullptr;
  bool connectFailed_ = false;
  std::string refusalReason_;                   // why the server refused the connection, if it did
  KeyRefusal refusal_ = KeyRefusal::NoDisplay;  // of the last registration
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
void* X11KeySource::WaitForReply(unsigned int sequence, ServerWait& wait, xcb_generic_error_t** error) {
  const XcbFunctions& x = Xcb();
  *error = nullptr;
  if (x.flush(connection_) <= 0) return nullptr;
  const int xfd = x.get_file_descriptor(connection_);
  for (;;) {
    void* reply = nullptr;
    if (x.poll_for_reply(connection_, sequence, &reply, error) != 0) return reply;
    if (x.connection_has_error(connection_) != 0) return nullptr;
    if (!wait.Until(xfd, POLLIN)) return nullptr;
  }
}

// Listener thread.
bool X11KeySource::Sync(ServerWait& wait) {
  const XcbFunctions& x = Xcb();
  const xcb_get_input_focus_cookie_t cookie = x.get_input_focus(connection_);
  xcb_generic_error_t* error = nullptr;
  void* reply = WaitForReply(cookie.sequence, wait, &error);
  const bool done = reply != nullptr;
  free(reply);
  free(error);
  return done;
}

// Listener thread.
bool X11KeySource::Connect() {
  if (connection_ != nullptr) return Xcb().connection_has_error(connection_) == 0;
  if (connectFailed_ || quit_.fd() < 0 || LoadXcb() == nullptr) return false;
  // One limit for the whole of it: the socket, the setup and both maps.
  ServerWait wait(quit_, kServerAnswerMilliseconds);
  connection_ = OpenConnection(wait);
  connectFailed_ = connection_ == nullptr;
  return !connectFailed_;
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

// Listener thread. A connection to the display, authorized with its cookie
// where the Xauthority file has one, with the keyboard read; null when none
// could be made in time, or when the server refused it (refusalReason_ then says
// why).
xcb_connection_t* X11KeySource::OpenConnection(ServerWait& wait) {
  DisplayAddress display;
  if (!ParseDisplay(display_, &display)) return nullptr;
  const int probe = OpenDisplaySocket(display, wait);
  if (probe < 0) return nullptr;
  AuthorityAddress self;
  std::string cookie;
  if (AuthorityAddressOf(probe, &self)) cookie = FindCookie(authorityFile_, self, display.number);
  std::string protocol = kCookieProtocol;
  xcb_auth_info_t auth{static_cast<int>(protocol.size()), protocol.data(), static_cast<int>(cookie.size()),
                       cookie.data()};
  // Without a cookie the server decides by its other rules (host access).
  xcb_auth_info_t* authorization = cookie.empty() ? nullptr : &auth;
  std::string reason;
  const SetupAnswer answer = ExchangeSetup(probe, authorization, wait, &reason);
  close(probe);
  if (answer == SetupAnswer::Refused)
    refusalReason_ = "the X server at " + display_ + " refused the connection: " + reason;
  if (answer != SetupAnswer::Accepted) return nullptr;
  const int fd = OpenDisplaySocket(display, wait);
  if (fd < 0) return nullptr;
  xcb_connection_t* connection =
      Handshake(fd, authorization, wait, [this](xcb_connection_t* made) { return ReadKeyboard(made); });
  close(fd);
  return connection;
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
  // No display, one that does not answer, or one without the key, until
  // the server tells that another client holds it.
  refusal_ = KeyRefusal::NoDisplay;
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
  ServerWait wait(quit_, kServerAnswerMilliseconds);
  if (!Sync(wait)) return false;
  bool granted = true;
  for (const xcb_void_cookie_t cookie : cookies) {
    if (xcb_generic_error_t* error = x.request_check(connection_, cookie)) {
      granted = false;
      free(error);
    }
  }
  if (!granted) {
    refusal_ = KeyRefusal::Held;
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
    Sync(wait);
  }
  Disconnect();
}

}  // namespace

std::unique_ptr<KeySource> CreateX11KeySource() { return std::make_unique<X11KeySource>(); }

}  // namespace volknob
