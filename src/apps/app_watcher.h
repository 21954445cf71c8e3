// Changes of the applications' entries as they happen, whoever makes them:
// an application's stream started or ended, a volume, mute, activity or
// name changed, and the audio system going away and coming back. The
// platform tells of changes by itself; nothing polls for them.
//
// A platform file implements AppWatcher::Start(); the code above it uses
// nothing else of the platform's notifications, so it runs on a fake too.
#pragma once

#include <memory>

#include "apps/app_directory.h"
#include "common/change_queue.h"

namespace volknob {

struct AppChange {
  enum class Kind {
    Changed,     // the entry's volume, mute, activity, name, pids or icon changed
    Added,       // the application's first stream on the device appeared
    Removed,     // its last one went; `app` is the entry's last known state
    ServerLost,  // the audio system went away; no application is known
    ServerBack,  // it came back; every entry follows as Added
  };
  Kind kind;
  AppState app;  // empty for ServerLost and ServerBack
};

// For a queue that merges each entry's pending changes (common/change_queue.h).
inline ChangeRole RoleOf(const AppChange& change) {
  switch (change.kind) {
    case AppChange::Kind::Changed:
      return ChangeRole::Updated;
    case AppChange::Kind::Added:
      return ChangeRole::Added;
    case AppChange::Kind::Removed:
      return ChangeRole::Removed;
    case AppChange::Kind::ServerLost:
      return ChangeRole::ServerLost;
    case AppChange::Kind::ServerBack:
      return ChangeRole::ServerBack;
  }
  return ChangeRole::Marked;
}
inline bool SameSubject(const AppChange& a, const AppChange& b) { return a.app.id == b.app.id; }

class AppChangeSink {
 public:
  virtual ~AppChangeSink() = default;
  // Watcher thread, one change at a time and in order. Must not block.
  virtual void OnChange(const AppChange& change) = 0;
};

class AppWatcher {
 public:
  // Stops the watching and waits for its thread to end. Any thread but the watcher's.
  virtual ~AppWatcher() = default;

  // Starts watching on a thread of its own; `sink` must outlive the watcher.
  // Returns once changes made from then on will be reported (or the audio
  // system has been found missing), within a bound. Null when no thread
  // could be started.
  static std::unique_ptr<AppWatcher> Start(AppChangeSink& sink);
};

}  // namespace volknob
