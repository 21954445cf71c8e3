// Device changes on the fake platform: a subscription to the fake audio
// server ($VOLKNOB_FAKE_DIR/audio, test/fake/server.js), which pushes a line
// for each change. When the server comes back after going away, every
// device is reported as added.
#include <string>
#include <utility>
#include <vector>

#include "device_record.h"
#include "devices/device_watcher.h"
#include "server_subscription.h"

namespace volknob {
namespace {

using Kind = DeviceChange::Kind;

class ServerDeviceWatcher final : public DeviceWatcher, private SubscriptionClient {
 public:
  // JavaScript thread: the environment is read here.
  explicit ServerDeviceWatcher(DeviceChangeSink& sink) : sink_(sink), subscription_("subscribe", *this) {}

  // Returns once the watcher is subscribed, or has found the server
  // missing, or after a bound. False when it cannot wait or start its thread.
  bool Start() { return subscription_.Start(); }

 private:
  // Subscription thread.
  void OnSubscribed(const std::vector<std::string>& records, bool reconnected) override {
    if (!reconnected) return;
    sink_.OnChange({Kind::ServerBack, {}});
    for (const std::string& record : records) {
      DeviceState device;
      if (ParseDeviceRecord(record, &device)) sink_.OnChange({Kind::Added, std::move(device)});
    }
  }

  // Subscription thread. An "event TYPE DEVICE" line becomes a change.
  void OnPush(const std::vector<std::string>& words) override {
    if (words.size() != 3 || words[0] != "event") return;
    static const std::pair<const char*, Kind> kKinds[] = {{"changed", Kind::Changed},
                                                          {"added", Kind::Added},
                                                          {"removed", Kind::Removed},
                                                          {"default", Kind::DefaultChanged}};
    DeviceState device;
    if (!ParseDeviceRecord(words[2], &device)) return;
    for (const auto& [name, kind] : kKinds) {
      if (words[1] == name) {
        sink_.OnChange({kind, std::move(device)});
        return;
      }
    }
  }

  // Subscription thread.
  void OnLost() override { sink_.OnChange({Kind::ServerLost, {}}); }

  DeviceChangeSink& sink_;
  ServerSubscription subscription_;  // last: its thread ends before the members above go
};

}  // namespace

std::unique_ptr<DeviceWatcher> DeviceWatcher::Start(DeviceChangeSink& sink) {
  auto watcher = std::make_unique<ServerDeviceWatcher>(sink);
  if (!watcher->Start()) return nullptr;
  return watcher;
}

}  // namespace volknob
