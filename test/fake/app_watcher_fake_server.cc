// Application changes on the fake platform: a subscription to the streams
// of the fake audio server ($VOLKNOB_FAKE_DIR/audio, test/fake/server.js),
// which pushes a line for each stream that starts, changes or ends. The
// streams are grouped into entries by the shipped AppTracker, which tells
// of an entry only when it really changed.
#include <string>
#include <vector>

#include "apps/app_streams.h"
#include "apps/app_watcher.h"
#include "device_record.h"
#include "server_subscription.h"

namespace volknob {
namespace {

using Kind = AppChange::Kind;

class ServerAppWatcher final : public AppWatcher, private SubscriptionClient {
 public:
  // JavaScript thread: the environment is read here.
  explicit ServerAppWatcher(AppChangeSink& sink) : sink_(sink), subscription_("subscribe-streams", *this) {}

  // Returns once the watcher is subscribed, or has found the server
  // missing, or after a bound. False when it cannot wait or start its thread.
  bool Start() { return subscription_.Start(); }

 private:
  // Subscription thread. The streams there are now; after a loss, each
  // entry they make is told as added.
  void OnSubscribed(const std::vector<std::string>& records, bool reconnected) override {
    tracker_.Clear();
    for (const std::string& record : records) {
      AppStream stream;
      if (ParseStreamRecord(record, &stream)) tracker_.Put(stream, nullptr);
    }
    if (!reconnected) return;
    sink_.OnChange({Kind::ServerBack, {}});
    for (AppState& app : tracker_.Entries()) sink_.OnChange({Kind::Added, std::move(app)});
  }

  // Subscription thread. "stream added|changed STREAM" or "stream removed KEY".
  void OnPush(const std::vector<std::string>& words) override {
    if (words.size() != 3 || words[0] != "stream") return;
    if (words[1] == "removed") {
      tracker_.Drop(words[2], &sink_);
      return;
    }
    AppStream stream;
    if ((words[1] == "added" || words[1] == "changed") && ParseStreamRecord(words[2], &stream)) {
      tracker_.Put(stream, &sink_);
    }
  }

  // Subscription thread.
  void OnLost() override {
    tracker_.Clear();
    sink_.OnChange({Kind::ServerLost, {}});
  }

  AppChangeSink& sink_;
  AppTracker tracker_;               // used on the subscription thread only
  ServerSubscription subscription_;  // last: its thread ends before the members above go
};

}  // namespace

std::unique_ptr<AppWatcher> AppWatcher::Start(AppChangeSink& sink) {
  auto watcher = std::make_unique<ServerAppWatcher>(sink);
  if (!watcher->Start()) return nullptr;
  return watcher;
}

}  // namespace volknob
