#include "common/change_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "devices/device_watcher.h"

namespace volknob {
namespace {

using Kind = DeviceChange::Kind;

DeviceChange Change(Kind kind, const std::string& id, float level = 0.5f, DeviceKind deviceKind = DeviceKind::Output) {
  DeviceChange change{kind, {}};
  change.device.id = id;
  change.device.kind = deviceKind;
  change.device.level = level;
  return change;
}

std::string Describe(const std::vector<DeviceChange>& changes) {
  std::string text;
  for (const DeviceChange& change : changes) {
    text += std::to_string(static_cast<int>(change.kind)) + ":" + change.device.id + "@" +
            std::to_string(std::lround(change.device.level * 100)) + " ";
  }
  return text;
}

TEST(ChangeQueue, ABurstKeepsOrderAndEachDevicesLatestState) {
  struct Case {
    const char* name;
    std::vector<DeviceChange> pushed;
    std::string taken;
  };
  const Case cases[] = {
      {"a slider's burst leaves its last state",
       {Change(Kind::Changed, "a", 0.1f), Change(Kind::Changed, "a", 0.2f), Change(Kind::Changed, "a", 0.3f)},
       "0:a@30 "},
      {"two devices interleaved keep their first places",
       {Change(Kind::Changed, "a", 0.1f), Change(Kind::Changed, "b", 0.5f), Change(Kind::Changed, "a", 0.2f)},
       "0:a@20 0:b@50 "},
      {"a removal in between is not jumped over",
       {Change(Kind::Changed, "a", 0.1f), Change(Kind::Removed, "a"), Change(Kind::Added, "a", 0.4f),
        Change(Kind::Changed, "a", 0.6f)},
       "0:a@10 2:a@50 1:a@40 0:a@60 "},
      {"an input and an output of one name are two devices",
       {Change(Kind::Changed, "x", 0.1f), Change(Kind::Changed, "x", 0.2f, DeviceKind::Input),
        Change(Kind::Changed, "x", 0.3f)},
       "0:x@30 0:x@20 "},
      {"the server's loss and return stay as they came",
       {Change(Kind::ServerLost, ""), Change(Kind::ServerBack, ""), Change(Kind::Added, "a", 0.1f)},
       "4:@50 5:@50 1:a@10 "},
  };
  for (const Case& c : cases) {
    ChangeQueue<DeviceChange> queue;
    for (const DeviceChange& change : c.pushed) queue.Push(change);
    EXPECT_EQ(Describe(queue.TakeAll()), c.taken) << c.name;
    EXPECT_TRUE(queue.TakeAll().empty()) << c.name;
  }
}

TEST(ChangeQueue, OnlyAPushIntoAnEmptyQueueWakesTheReader) {
  ChangeQueue<DeviceChange> queue;
  EXPECT_TRUE(queue.Push(Change(Kind::Changed, "a")));
  EXPECT_FALSE(queue.Push(Change(Kind::Changed, "b")));
  EXPECT_FALSE(queue.Push(Change(Kind::Changed, "a")));
  queue.TakeAll();
  EXPECT_TRUE(queue.Push(Change(Kind::Changed, "a")));
}

}  // namespace
}  // namespace volknob
