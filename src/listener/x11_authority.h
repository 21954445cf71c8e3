// The cookie an X client sends: found in the Xauthority file for this
// client's address and the display, as Xlib and XCB find it.
#pragma once

#include <string>

namespace volknob {

// Listener thread. The data of the first MIT-MAGIC-COOKIE-1 entry of the
// Xauthority file `path` that is for any address or for this client as the
// server sees it on the connected socket `fd`, and for any display or
// display `number`. Empty when there is none, the file cannot be read, or
// libXau is missing.
std::string FindCookie(const std::string& path, int fd, int number);

// The authorization protocol of that cookie.
constexpr char kCookieProtocol[] = "MIT-MAGIC-COOKIE-1";

}  // namespace volknob
