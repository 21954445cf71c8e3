// The socket to an X server: where DISPLAY points, connected the way XCB
// connects, and whole messages sent and received on it, each wait bounded.
#pragma once

#include <cstddef>
#include <string>

#include "listener/x11_server_wait.h"

namespace volknob {

// Where DISPLAY points: a host (empty or "unix" for this machine, or a
// socket's path) and the display number.
struct DisplayAddress {
  std::string host;
  int number = 0;
};

// Listener thread. XCB's own reading of DISPLAY; false for one it cannot read.
bool ParseDisplay(const std::string& display, DisplayAddress* address);

// Listener thread. A non-blocking socket connected to the display, tried the
// way XCB tries it: a path as given; this machine's display in the abstract
// namespace, then as a file, then (with no host named) over TCP; any other
// host over TCP. -1 when none answers.
int OpenDisplaySocket(const DisplayAddress& display, ServerWait& wait);

// How a whole message went.
enum class Transfer {
  Done,
  Closed,  // the peer hung up, or the socket failed
  Late,    // the wait was over first
};

// Listener thread. Sends all of `bytes` on the non-blocking socket `fd`.
Transfer SendAll(int fd, const std::string& bytes, ServerWait& wait);
// Listener thread. Reads exactly `size` bytes from the non-blocking socket
// `fd` and appends them to `bytes`.
Transfer ReceiveAll(int fd, size_t size, ServerWait& wait, std::string* bytes);

}  // namespace volknob
