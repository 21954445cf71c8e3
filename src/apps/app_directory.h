// Every application that has sound on an output device, as the system's
// volume mixer shows it: one entry per application per output device, with
// the volume and mute of all its streams (Linux: sink inputs; Windows: audio
// sessions) together.
//
// A platform file implements AppDirectory and AppDirectory::System(); the
// code above it uses nothing else of the platform's audio system, so it runs
// unchanged on a fake. Levels are scalars on the same mapping as the
// devices' (Linux: the sound server's grid, above 1.0 for a software boost).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace volknob {

struct AppState {
  std::string id;              // stable while the application has a stream on the device
  std::string name;            // the display name, UTF-8
  std::vector<uint32_t> pids;  // ascending; empty where the system does not tell
  std::string executable;      // the binary's name or path; empty where unknown
  std::string icon;            // an icon name or path; empty where none is given
  std::string device;          // the output device's id, as DeviceDirectory gives it
  float level = 0.0f;          // the loudest stream's
  bool muted = false;          // every stream is muted
  bool active = false;         // some stream is playing now
};

class AppDirectory {
 public:
  enum class Status {
    Done,
    UnknownApp,    // no application has that id now
    WriteRefused,  // the entry's streams are there, but each refused the write
    Unavailable,   // the audio system cannot be reached
    Unanswered,    // the sound server is there but did not answer in time
  };

  virtual ~AppDirectory() = default;
  // Any thread. Paused and silent streams are listed too.
  virtual Status List(std::vector<AppState>* apps) = 0;
  // Any thread. Each call looks the id up afresh.
  virtual Status Read(const std::string& id, AppState* state) = 0;
  // Any thread. Sets every stream of the entry, keeping each one's balance
  // between channels. Levels go up to HighestPercent().
  virtual Status SetLevel(const std::string& id, float level) = 0;
  // Any thread. Every stream of the entry.
  virtual Status SetMute(const std::string& id, bool muted) = 0;
  // The highest percent a write takes: as far as the platform's own mixer
  // goes (Linux: 153, a software boost; Windows: 100).
  virtual int32_t HighestPercent() const = 0;
  // The calling thread's: lets go of what the directory keeps on this
  // thread between calls (Linux: the listing of the streams, and the
  // server's events that keep it current), so that an idle thread has the
  // server keep nothing for it. The next call on the thread learns afresh.
  virtual void ForgetKept() {}

  // The platform's directory; defined by the platform file that the build picks.
  static AppDirectory& System();
};

}  // namespace volknob
