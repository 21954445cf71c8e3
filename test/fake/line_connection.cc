/*
 * Exchanges newline-ended text lines with a server over a Unix-domain stream socket. Received
 * bytes gather in buffer_, which Fill appends to and TakeLine cuts lines from; ReadLine alternates
 * the two, with a poll in between, until its deadline. Connect must succeed first, and a failed
 * send or read leaves the descriptor open until Close.
 */
#include "line_connection.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace volknob {
namespace {

// Any thread.
int64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

// JavaScript thread.
std::string FakeServerSocket(const char* name) {
  const char* dir = getenv("VOLKNOB_FAKE_DIR");
  if (dir == nullptr || *dir == '\0') return {};
  return std::string(dir) + "/" + name;
}

// Any thread.
bool LineConnection::Connect(const std::string& socketPath) {
  Close();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so one of exactly sizeof sun_path bytes is
  // refused too.
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int result = 0;
  do {
    result = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result < 0 && errno == EINTR);
  if (result < 0) Close();
  return connected();
}

// Any thread.
void LineConnection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Half a line from the old connection must not be joined to the next one's first bytes.
  buffer_.clear();
}

// Any thread.
bool LineConnection::Send(const std::string& line) {
  if (fd_ < 0) return false;
  const std::string text = line + "\n";
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL: a server that has gone is an error here, not a SIGPIPE.
    const ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A stream socket may take only part of the text; the loop goes on from there.
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Any thread.
bool LineConnection::TakeLine(std::string* line) {
  const size_t end = buffer_.find('\n');
  if (end == std::string::npos) return false;
  line->assign(buffer_, 0, end);
  // With "a\nb" buffered, the caller gets "a" and "b" stays until its newline arrives.
  buffer_.erase(0, end + 1);
  return true;
}

// Any thread.
bool LineConnection::Fill() {
  if (fd_ < 0) return false;
  char chunk[512];
  ssize_t n = 0;
  do {
    n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Nothing to read yet is no failure: the caller can poll again.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

// Any thread.
LineConnection::Read LineConnection::ReadLine(std::string* line, int timeoutMilliseconds) {
  const int64_t deadline = MonotonicMilliseconds() + timeoutMilliseconds;
  for (;;) {
    if (TakeLine(line)) return Read::Line;
    if (fd_ < 0) return Read::Closed;
    const int64_t left = deadline - MonotonicMilliseconds();
    if (left <= 0) return Read::TimedOut;
    pollfd readable{fd_, POLLIN, 0};
    // Only the time left is waited, so partial lines and signals don't extend the deadline.
    const int ready = poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return Read::Closed;
    if (ready > 0 && !Fill()) return Read::Closed;
  }
}

}  // namespace volknob
