// The causes that the module's errors and warnings name by a stable `code`
// property, so that a program can branch on the cause rather than on the
// message. Free of Node-API types: the listener thread picks a warning's
// cause, and the JavaScript thread turns it into the code.
#pragma once

namespace volknob {

enum class ErrorCause {
  NoServer,        // the sound server (Windows: the audio service) cannot be reached
  ServerTimeout,   // the sound server is there but did not answer in time
  NoDevice,        // the server answers, but has no default device of the kind asked for
  UnknownDevice,   // no device has the id given
  UnknownApp,      // no application's entry has the id given
  WriteRefused,    // the device or every stream of the entry is there but refused the write
  BadArgument,     // an argument is missing, of the wrong type or out of range
  KeyHeld,         // another program holds a volume key
  NoDisplay,       // no X display to take the keys on (Windows: the keys cannot be registered at all)
  DisplayRefused,  // the X server refused the connection, for want of authorization
  DisplayLost,     // the X display went away while the listener held the keys
  NoThread,        // the system refused a thread that the call needs
};

// The code as JavaScript sees it.
constexpr const char* ErrorCodeOf(ErrorCause cause) {
  switch (cause) {
    case ErrorCause::NoServer:
      return "VOLKNOB_NO_SERVER";
    case ErrorCause::ServerTimeout:
      return "VOLKNOB_SERVER_TIMEOUT";
    case ErrorCause::NoDevice:
      return "VOLKNOB_NO_DEVICE";
    case ErrorCause::UnknownDevice:
      return "VOLKNOB_UNKNOWN_DEVICE";
    case ErrorCause::UnknownApp:
      return "VOLKNOB_UNKNOWN_APP";
    case ErrorCause::WriteRefused:
      return "VOLKNOB_WRITE_REFUSED";
    case ErrorCause::BadArgument:
      return "VOLKNOB_BAD_ARGUMENT";
    case ErrorCause::KeyHeld:
      return "VOLKNOB_KEY_HELD";
    case ErrorCause::NoDisplay:
      return "VOLKNOB_NO_DISPLAY";
    case ErrorCause::DisplayRefused:
      return "VOLKNOB_DISPLAY_REFUSED";
    case ErrorCause::DisplayLost:
      return "VOLKNOB_DISPLAY_LOST";
    case ErrorCause::NoThread:
      return "VOLKNOB_NO_THREAD";
  }
  return "VOLKNOB_BAD_ARGUMENT";
}

}  // namespace volknob
