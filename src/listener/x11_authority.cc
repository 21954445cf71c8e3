// The Xauthority file is read with libXau, loaded at run time like libxcb.
// Its XauGetBestAuthByAddr is not used: it finds the file through the
// environment when it is called, on the listener thread, while the file
// that counts is the one named when the listener started.
#include "listener/x11_authority.h"

#include <X11/X.h>  // FamilyInternet, FamilyInternet6
#include <X11/Xauth.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "common/shared_library.h"

namespace volknob {
namespace {

struct XauFunctions {
  decltype(&::XauReadAuth) readAuth = nullptr;
  decltype(&::XauDisposeAuth) disposeAuth = nullptr;
};

// Listener thread. The loaded library, or null where it is missing; loaded once and kept.
const XauFunctions* LoadXau() {
  static XauFunctions library;
  static const bool loaded = [] {
    const LibraryFunction functions[] = {{"XauReadAuth", reinterpret_cast<void**>(&library.readAuth)},
                                         {"XauDisposeAuth", reinterpret_cast<void**>(&library.disposeAuth)}};
    return LoadLibraryFunctions("libXau.so.6", functions, std::size(functions));
  }();
  return loaded ? &library : nullptr;
}

// Far more than any Xauthority file holds; a larger file is not read.
constexpr off_t kAuthorityFileLimit = 1 << 20;

// Who this client is to the server, as Xauthority entries name it.
struct AuthorityAddress {
  uint16_t family = FamilyLocal;
  std::string address;
};

// Listener thread. As XCB names it: by its address for a TCP connection
// from another machine, else as this host by name.
bool AuthorityAddressOf(int fd, AuthorityAddress* self) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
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
        self->family = FamilyInternet6;
      }
    } else if (peer.ss_family == AF_INET) {
      const in_addr& in = reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
      bytes = reinterpret_cast<const char*>(&in);
      size = sizeof in;
    }
    if (size == 4) {
      uint32_t ip = 0;
      memcpy(&ip, bytes, 4);
      if (ip != htonl(INADDR_LOOPBACK)) self->family = FamilyInternet;
    }
    if (self->family != FamilyLocal) {
      self->address.assign(bytes, size);
      return true;
    }
  }
  char hostname[256] = {};
  if (gethostname(hostname, sizeof hostname - 1) != 0) return false;
  self->address = hostname;
  return true;
}

// Listener thread. The regular file at `path`, open for reading, or null.
FILE* OpenRegularFile(const std::string& path) {
  // Non-blocking, so that a FIFO in its place cannot hold up the open.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= kAuthorityFileLimit) {
    if (FILE* file = fdopen(fd, "rb")) return file;
  }
  close(fd);
  return nullptr;
}

bool Equals(const char* bytes, unsigned short length, const std::string& text) {
  return length == text.size() && memcmp(bytes, text.data(), length) == 0;
}

}  // namespace

std::string FindCookie(const std::string& path, int fd, int number) {
  const XauFunctions* xau = LoadXau();
  AuthorityAddress self;
  if (xau == nullptr || path.empty() || !AuthorityAddressOf(fd, &self)) return {};
  FILE* file = OpenRegularFile(path);
  if (file == nullptr) return {};
  const std::string display = std::to_string(number);
  std::string cookie;
  // A malformed entry ends the reading, as it ends libXau's own search.
  while (Xauth* entry = xau->readAuth(file)) {
    const bool forAddress =
        entry->family == FamilyWild ||
        (entry->family == self.family && Equals(entry->address, entry->address_length, self.address));
    const bool forDisplay = entry->number_length == 0 || Equals(entry->number, entry->number_length, display);
    const bool found = forAddress && forDisplay && Equals(entry->name, entry->name_length, kCookieProtocol);
    if (found) cookie.assign(entry->data, entry->data_length);
    xau->disposeAuth(entry);
    if (found) break;
  }
  fclose(file);
  return cookie;
}

}  // namespace volknob
