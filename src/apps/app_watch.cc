// volknob/apps' watch(): the platform's application watcher, delivered to
// JavaScript through the shared watch plumbing (common/native_watch.h).
#include "apps/app_watcher.h"
#include "apps/apps.h"
#include "common/native_watch.h"

namespace volknob {
namespace {

// Binds the application watcher's types to the NativeWatch template, with the two conversions from
// a change to JavaScript: its event name and its subject.
struct AppWatchTraits {
  using Change = AppChange;
  using Sink = AppChangeSink;
  using Watcher = AppWatcher;

  static const char* TypeName(const AppChange& change) {
    switch (change.kind) {
      case AppChange::Kind::Changed:
        return "changed";
      case AppChange::Kind::Added:
        return "added";
      case AppChange::Kind::Removed:
        return "removed";
      case AppChange::Kind::ServerLost:
        return "disconnected";
      case AppChange::Kind::ServerBack:
        return "reconnected";
    }
    // Reached only by a value outside the listed kinds; having no default label lets compilers
    // warn when a new kind lacks a case.
    return "changed";
  }

  static bool Subject(napi_env env, const AppChange& change, napi_value* subject) {
    // Losing or regaining the server concerns no single application, so those two kinds pass
    // undefined and change.app is not read.
    const bool hasApp = change.kind != AppChange::Kind::ServerLost && change.kind != AppChange::Kind::ServerBack;
    return hasApp ? AppObject(env, change.app, subject) : napi_get_undefined(env, subject) == napi_ok;
  }
};

}  // namespace

Napi::Value WatchApps(const Napi::CallbackInfo& info) {
  return NativeWatch<AppWatchTraits>::Start(info, "volknob apps watch",
                                            "volknob: cannot start the application watcher thread");
}

}  // namespace volknob
