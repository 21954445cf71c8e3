// A connection to an X server over XCB, made and used with bounded waits:
// XCB itself waits for the server without a limit, so every wait here
// either ends by the time it is given or cuts the socket to end XCB's.
#pragma once

#include <functional>
#include <string>

#include "listener/x11_server_wait.h"
#include "listener/x11_xcb.h"

namespace volknob {

// Why no connection came of an attempt.
struct ConnectionFailure {
  bool refused = false;  // the server turned this client away; else none answered in time, or at all
  std::string reason;    // in words, naming the display
};

// Listener thread. A connection to `display` (as DISPLAY names it),
// authorized with its cookie where the Xauthority file `authorityFile` has
// one, on which `setUp` then ran and returned true. `setUp` runs on a
// short-lived thread of its own and may wait on XCB without a limit: a
// wait that ends first cuts the socket. Null when no connection came of it
// in time; `failure` then says why.
xcb_connection_t* OpenX11Connection(const std::string& display, const std::string& authorityFile, ServerWait& wait,
                                    const std::function<bool(xcb_connection_t*)>& setUp, ConnectionFailure* failure);

// Listener thread. Waits for the reply to `sequence` until the connection
// breaks or `wait` is over. Returns the reply (free it) or null; `error`
// receives an error reply.
void* WaitForReply(xcb_connection_t* connection, unsigned int sequence, ServerWait& wait, xcb_generic_error_t** error);

// Listener thread. Waits, as WaitForReply, until the server has handled
// every request sent so far; false when it did not in time.
bool Sync(xcb_connection_t* connection, ServerWait& wait);

}  // namespace volknob
