// A connection to one of the fake platform's servers (test/fake/server.js)
// over a Unix-domain socket, speaking its protocol of one request line and
// one reply line. The fake endpoint and key source of the JS suite's fake
// platform use it; test/fake/server.js describes the protocol.
#pragma once

#include <string>

namespace volknob {

// The socket of server `name` ("audio" or "input") in the folder named by
// VOLKNOB_FAKE_DIR; empty when that is unset. Reads the environment, so call
// it on the JavaScript thread.
std::string FakeServerSocket(const char* name);

// Used by one thread at a time, any thread: the JavaScript thread or a
// listener thread. Every member below runs on that thread.
class LineConnection {
 public:
  enum class Read { Line, Closed, TimedOut };

  LineConnection() = default;
  ~LineConnection() { Close(); }
  LineConnection(const LineConnection&) = delete;
  LineConnection& operator=(const LineConnection&) = delete;

  // False when no server accepts at `socketPath`.
  bool Connect(const std::string& socketPath);
  void Close();
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends `line` and its newline; false when the server has gone.
  bool Send(const std::string& line);
  // Takes the next complete line that has already arrived, without waiting.
  bool TakeLine(std::string* line);
  // Reads whatever the socket holds now; false when the server closed it.
  bool Fill();
  // Waits up to `timeoutMilliseconds` for the next line.
  Read ReadLine(std::string* line, int timeoutMilliseconds);

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace volknob
