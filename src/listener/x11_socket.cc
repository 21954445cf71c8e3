#include "listener/x11_socket.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "listener/x11_xcb.h"

namespace volknob {
namespace {

constexpr int kX11TcpPort = 6000;  // plus the display number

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

// Listener thread. What a send or receive that moved nothing means.
Transfer Stalled(ssize_t done, int fd, short events, ServerWait& wait) {
  if (done < 0 && errno == EINTR) return Transfer::Done;
  if (done == 0 || errno != EAGAIN) return Transfer::Closed;
  return wait.Until(fd, events) ? Transfer::Done : Transfer::Late;
}

}  // namespace

bool ParseDisplay(const std::string& display, DisplayAddress* address) {
  if (display.empty()) return false;  // XCB would read the environment again
  char* host = nullptr;
  int screen = 0;
  if (Xcb().parse_display(display.c_str(), &host, &address->number, &screen) == 0) return false;
  address->host = host;
  free(host);
  return true;
}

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

Transfer SendAll(int fd, const std::string& bytes, ServerWait& wait) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t done = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (done > 0) {
      sent += static_cast<size_t>(done);
      continue;
    }
    const Transfer stalled = Stalled(done, fd, POLLOUT, wait);
    if (stalled != Transfer::Done) return stalled;
  }
  return Transfer::Done;
}

Transfer ReceiveAll(int fd, size_t size, ServerWait& wait, std::string* bytes) {
  const size_t start = bytes->size();
  bytes->resize(start + size);
  size_t got = 0;
  while (got < size) {
    const ssize_t done = recv(fd, &(*bytes)[start + got], size - got, 0);
    if (done > 0) {
      got += static_cast<size_t>(done);
      continue;
    }
    const Transfer stalled = Stalled(done, fd, POLLIN, wait);
    if (stalled != Transfer::Done) return stalled;
  }
  return Transfer::Done;
}

}  // namespace volknob
