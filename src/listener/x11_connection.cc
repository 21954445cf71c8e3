// One socket serves each connection. This side sends the connection setup
// itself and reads the server's verdict: XCB would write a refusal's reason
// to the process's stderr and report only a broken connection. Once the
// server has accepted, XCB reads that same acceptance from a socket pair,
// and the server's socket then takes the pair's place under XCB's
// descriptor. A second connection is never needed, which matters: a server
// started without -noreset resets as its last client leaves, and drops the
// connections that arrive meanwhile.
#include "listener/x11_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>

#include "listener/x11_authority.h"
#include "listener/x11_socket.h"

namespace volknob {
namespace {

// How long to wait before trying again when the server hung up before it
// answered the setup, as a resetting server does.
constexpr int kResetRetryMilliseconds = 20;
// The length of a connection setup that carries no authorization.
constexpr size_t kSetupWithoutAuthorization = 12;
// The longest reason of a refusal that is passed on.
constexpr size_t kLongestRefusalReason = 200;

// The setup's byte order is this machine's, which is what XCB sends and so
// the order of the acceptance that XCB reads.
bool LittleEndianHost() {
  const uint16_t one = 1;
  return *reinterpret_cast<const uint8_t*>(&one) == 1;
}

void Append16(std::string* bytes, size_t value) {
  const auto high = static_cast<char>(value >> 8 & 0xff);
  const auto low = static_cast<char>(value & 0xff);
  *bytes += LittleEndianHost() ? low : high;
  *bytes += LittleEndianHost() ? high : low;
}

uint16_t Read16(const std::string& bytes, size_t at) {
  const auto first = static_cast<uint8_t>(bytes[at]);
  const auto second = static_cast<uint8_t>(bytes[at + 1]);
  return static_cast<uint16_t>(LittleEndianHost() ? first | second << 8 : first << 8 | second);
}

// How the server answered a connection setup.
enum class SetupAnswer { Accepted, Refused, HungUp, Late };

// Listener thread. The X protocol's connection setup on `fd`, as XCB would
// send it, with `cookie` if there is one, and the server's whole answer:
// `reply` receives an acceptance as sent, `reason` a refusal's reason,
// printable characters only.
SetupAnswer ExchangeSetup(int fd, const std::string& cookie, ServerWait& wait, std::string* reply,
                          std::string* reason) {
  const auto padded = [](std::string bytes) {
    bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
    return bytes;
  };
  // Without a cookie the server decides by its other rules (host access).
  const std::string name = cookie.empty() ? "" : kCookieProtocol;
  // Byte order, protocol 11.0, then the lengths of the authorization's name
  // and data, each padded to four bytes after.
  std::string request = {LittleEndianHost() ? 'l' : 'B', 0};
  for (const size_t field : {size_t{11}, size_t{0}, name.size(), cookie.size(), size_t{0}}) Append16(&request, field);
  request += padded(name) + padded(cookie);
  const auto answer = [](Transfer transfer) {
    return transfer == Transfer::Late ? SetupAnswer::Late : SetupAnswer::HungUp;
  };
  Transfer transfer = SendAll(fd, request, wait);
  if (transfer == Transfer::Done) transfer = ReceiveAll(fd, 8, wait, reply);
  if (transfer != Transfer::Done) return answer(transfer);
  // Failed (0), Success (1) or Authenticate (2); anything else is no X server.
  const auto status = static_cast<uint8_t>((*reply)[0]);
  if (status > 2) return SetupAnswer::HungUp;
  transfer = ReceiveAll(fd, size_t{Read16(*reply, 6)} * 4, wait, reply);
  if (transfer != Transfer::Done) return answer(transfer);
  if (status == 1) return SetupAnswer::Accepted;
  // Failed: the reason's length in byte 1. Authenticate: the whole extra
  // data is the reason, padded with NULs.
  const size_t length =
      status == 0 ? std::min(reply->size() - 8, size_t{static_cast<uint8_t>((*reply)[1])}) : reply->size() - 8;
  reason->clear();
  for (const char c : reply->substr(8, length)) {
    if (c >= ' ' && c <= '~' && reason->size() < kLongestRefusalReason) *reason += c;
  }
  while (!reason->empty() && reason->back() == ' ') reason->pop_back();
  if (reason->empty()) *reason = "no reason given";
  return SetupAnswer::Refused;
}

// How XCB's part of a connection ended.
enum class HandshakeEnd { Done, Failed, Late };

// Listener thread. XCB's connection over the server socket `fd`, which
// stays the caller's and whose setup the server has accepted with
// `acceptance`, followed by `setUp` on the new connection. Both run on a
// short-lived thread while this one waits as `wait` allows; a wait that
// ends first shuts the sockets down, which ends XCB's at once. The thread
// is joined before the return. Null when no connection came of it or
// `setUp` failed; `end` says which.
xcb_connection_t* Handshake(int fd, const std::string& acceptance, ServerWait& wait,
                            const std::function<bool(xcb_connection_t*)>& setUp, HandshakeEnd* end) {
  const XcbFunctions& x = Xcb();
  *end = HandshakeEnd::Failed;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  const int done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int xcbFd = pair[1];  // XCB's own from here on, which it closes
  xcb_connection_t* connection = nullptr;
  bool setUpDone = false;
  std::thread connector;
  if (done >= 0) {
    try {
      // The thread inherits this one's signal mask, SIGPIPE blocked; a
      // SIGPIPE raised on it ends with it.
      connector = std::thread([&x, &connection, &setUpDone, &setUp, fd, xcbFd, done] {
        // Connector thread. XCB sends its setup into the pair and reads
        // the server's acceptance from it.
        connection = x.connect_to_fd(xcbFd, nullptr);
        setUpDone = x.connection_has_error(connection) == 0 && dup3(fd, xcbFd, O_CLOEXEC) == xcbFd && setUp(connection);
        const uint64_t one = 1;
        while (write(done, &one, sizeof one) < 0 && errno == EINTR) {
        }
      });
    } catch (const std::system_error&) {
    }
  }
  if (connector.joinable()) {
    // XCB reads whatever comes before its setup is sent as replies and
    // events: the acceptance goes out once XCB's setup, without
    // authorization 12 bytes, is in.
    std::string xcbSetup;
    Transfer fed = ReceiveAll(pair[0], kSetupWithoutAuthorization, wait, &xcbSetup);
    if (fed == Transfer::Done) fed = SendAll(pair[0], acceptance, wait);
    const bool answered = fed == Transfer::Done && wait.Until(done, POLLIN);
    if (!answered) {
      shutdown(pair[0], SHUT_RDWR);
      shutdown(fd, SHUT_RDWR);
    }
    connector.join();
    if (answered && setUpDone && x.connection_has_error(connection) == 0) {
      *end = HandshakeEnd::Done;
    } else {
      if (fed == Transfer::Late || (fed == Transfer::Done && !answered)) *end = HandshakeEnd::Late;
      x.disconnect(connection);  // frees a connection made too late; nothing for XCB's error object
      connection = nullptr;
    }
  } else {
    close(xcbFd);
  }
  close(pair[0]);
  if (done >= 0) close(done);
  return connection;
}

}  // namespace

xcb_connection_t* OpenX11Connection(const std::string& display, const std::string& authorityFile, ServerWait& wait,
                                    const std::function<bool(xcb_connection_t*)>& setUp, ConnectionFailure* failure) {
  DisplayAddress address;
  if (display.empty() || !ParseDisplay(display, &address)) {
    failure->reason = display.empty() ? "DISPLAY is not set" : "DISPLAY=" + display + " names no X display";
    return nullptr;
  }
  const std::string server = "the X server at " + display;
  for (;;) {
    const int fd = OpenDisplaySocket(address, wait);
    if (fd < 0) {
      failure->reason = "no X server answers at " + display;
      return nullptr;
    }
    std::string acceptance;
    std::string reason;
    const SetupAnswer answer =
        ExchangeSetup(fd, FindCookie(authorityFile, fd, address.number), wait, &acceptance, &reason);
    xcb_connection_t* connection = nullptr;
    HandshakeEnd end = HandshakeEnd::Failed;
    if (answer == SetupAnswer::Accepted) connection = Handshake(fd, acceptance, wait, setUp, &end);
    close(fd);
    if (connection != nullptr) return connection;
    switch (answer) {
      case SetupAnswer::Accepted:
        failure->reason = server + (end == HandshakeEnd::Late ? " did not answer in time" : " closed the connection");
        return nullptr;
      case SetupAnswer::Refused:
        failure->refused = true;
        failure->reason = server + " refused the connection: ";
        failure->reason += reason;
        return nullptr;
      case SetupAnswer::Late:
        failure->reason = server + " did not answer in time";
        return nullptr;
      case SetupAnswer::HungUp:
        // A server that resets as its last client left drops the
        // connections that come meanwhile: try again once it is back.
        if (!wait.Pause(kResetRetryMilliseconds)) {
          failure->reason = server + " closed the connection";
          return nullptr;
        }
        break;
    }
  }
}

void* WaitForReply(xcb_connection_t* connection, unsigned int sequence, ServerWait& wait, xcb_generic_error_t** error) {
  const XcbFunctions& x = Xcb();
  *error = nullptr;
  if (x.flush(connection) <= 0) return nullptr;
  const int xfd = x.get_file_descriptor(connection);
  for (;;) {
    void* reply = nullptr;
    if (x.poll_for_reply(connection, sequence, &reply, error) != 0) return reply;
    if (x.connection_has_error(connection) != 0) return nullptr;
    if (!wait.Until(xfd, POLLIN)) return nullptr;
  }
}

bool Sync(xcb_connection_t* connection, ServerWait& wait) {
  const XcbFunctions& x = Xcb();
  const xcb_get_input_focus_cookie_t cookie = x.get_input_focus(connection);
  xcb_generic_error_t* error = nullptr;
  void* reply = WaitForReply(connection, cookie.sequence, wait, &error);
  const bool done = reply != nullptr;
  free(reply);
  free(error);
  return done;
}

}  // namespace volknob
