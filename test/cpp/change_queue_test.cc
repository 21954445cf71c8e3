/*
 * Checks how a queue of device changes merges what is pushed before the reader takes it. The tests
 * build changes with one helper, push them in order, then compare the text another helper makes of
 * TakeAll's result with an expected string. One test runs a table of short bursts, one replays a
 * long run into a model of the reader's list, and one looks at what Push returns. Each test uses
 * queues of its own, so no state passes between them.
 */
#include "common/change_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "devices/device_watcher.h"

namespace volknob {
namespace {

using Kind = DeviceChange::Kind;

// The default level shows up in the expected strings: a change pushed without one prints as @50,
// even a server loss, which has an empty id.
DeviceChange Change(Kind kind, const std::string& id, float level = 0.5f, DeviceKind deviceKind = DeviceKind::Output) {
  DeviceChange change{kind, {}};
  change.device.id = id;
  change.device.kind = deviceKind;
  change.device.level = level;
  return change;
}

// Gives "kind:id@percent " per change, with the kind as its enum number, so reordering that enum
// breaks the expected strings. The device kind is left out: an input and an output of one id
// differ here only by their levels.
std::string Describe(const std::vector<DeviceChange>& changes) {
  std::string text;
  for (const DeviceChange& change : changes) {
    // Rounded, not truncated, since a float such as 0.57f times 100 can land just under the whole
    // number.
    text += std::to_string(static_cast<int>(change.kind)) + ":" + change.device.id + "@" +
            std::to_string(std::lround(change.device.level * 100)) + " ";
  }
  return text;
}

TEST(ChangeQueue, ABurstKeepsOrderAndEachDevicesLatestState) {
  struct Case {
    const char* name;
    std::vector<DeviceChange> pushed;
    // The whole of Describe's text in queue order, including the space after the last entry.
    std::string taken;
  };
  // Kinds read 0 Changed, 1 Added, 2 Removed, 3 DefaultChanged, 4 ServerLost, 5 ServerBack. In the
  // new default case, b's 0.4 stays apart from its 0.2 because b's own DefaultChanged lies
  // between, while a's 0.3 still replaces the 0.1 in a's first place.
  const Case cases[] = {
      {"a slider's burst leaves its last state",
       {Change(Kind::Changed, "a", 0.1f), Change(Kind::Changed, "a", 0.2f), Change(Kind::Changed, "a", 0.3f)},
       "0:a@30 "},
      {"two devices interleaved keep their first places",
       {Change(Kind::Changed, "a", 0.1f), Change(Kind::Changed, "b", 0.5f), Change(Kind::Changed, "a", 0.2f)},
       "0:a@20 0:b@50 "},
      {"a device that went and came back keeps both, the return with its latest state",
       {Change(Kind::Changed, "a", 0.1f), Change(Kind::Removed, "a"), Change(Kind::Added, "a", 0.4f),
        Change(Kind::Changed, "a", 0.6f)},
       "2:a@50 1:a@60 "},
      {"one that came and went unseen was never there",
       {Change(Kind::Changed, "b", 0.5f), Change(Kind::Added, "a", 0.4f), Change(Kind::Changed, "a", 0.6f),
        Change(Kind::Removed, "a")},
       "0:b@50 "},
      {"one that went, came back and went again is gone once",
       {Change(Kind::Removed, "a", 0.1f), Change(Kind::Added, "a", 0.4f), Change(Kind::Removed, "a", 0.4f)},
       "2:a@10 "},
      {"one that came, went and came again appears once, as it is now",
       {Change(Kind::Added, "a", 0.1f), Change(Kind::Removed, "a", 0.1f), Change(Kind::Added, "a", 0.7f)},
       "1:a@70 "},
      {"a new default stays where it came, and nothing is merged across it",
       {Change(Kind::Changed, "a", 0.1f), Change(Kind::Changed, "b", 0.2f), Change(Kind::DefaultChanged, "b", 0.2f),
        Change(Kind::Changed, "a", 0.3f), Change(Kind::Changed, "b", 0.4f)},
       "0:a@30 0:b@20 3:b@20 0:b@40 "},
      {"a server loss forgets what was pending about devices",
       {Change(Kind::Changed, "a", 0.1f), Change(Kind::Added, "b", 0.2f), Change(Kind::ServerLost, "")},
       "4:@50 "},
      {"a loss, a return and a loss unseen come to one loss",
       {Change(Kind::ServerLost, ""), Change(Kind::ServerBack, ""), Change(Kind::Added, "a", 0.1f),
        Change(Kind::ServerLost, "")},
       "4:@50 "},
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
    // A second take finds nothing, so the first one must have emptied the queue.
    EXPECT_TRUE(queue.TakeAll().empty()) << c.name;
  }
}

// Streams that start and stop while JavaScript is blocked: the queue holds
// what the devices came to, however many events the server sent, and the
// reader's copy of the list, updated from what it takes, ends right.
TEST(ChangeQueue, AddsAndRemovesWhileTheReaderIsAwayAreBoundedByTheDevices) {
  ChangeQueue<DeviceChange> queue;
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  // The reader knows a and b; c and d come and go, a goes and comes back.
  for (int round = 0; round < 1000; ++round) {
    // Runs from 0.00 to 0.99 and starts over every 100 rounds; round 999 ends on 0.99, hence the
    // @99 below.
    const float level = static_cast<float>(round % 100) / 100.0f;
    queue.Push(Change(Kind::Added, "c", level));
    queue.Push(Change(Kind::Changed, "b", level));
    queue.Push(Change(Kind::Removed, "a", level));
    queue.Push(Change(Kind::Added, "a", level));
    queue.Push(Change(Kind::Removed, "c", level));
    queue.Push(Change(Kind::Added, "d", level));
    // The last round leaves d in place, so the reader must end up with one device it did not know.
    if (round != 999) queue.Push(Change(Kind::Removed, "d", level));
  }
  const std::vector<DeviceChange> taken = queue.TakeAll();
  // At most a removal and a return per device, 8 entries for four ids, against almost 7000 pushes.
  EXPECT_LE(taken.size(), 2 * ids.size()) << Describe(taken);
  std::vector<std::string> known = {"a", "b"};
  for (const DeviceChange& change : taken) {
    const auto found = std::find(known.begin(), known.end(), change.device.id);
    if (change.kind == Kind::Removed) {
      // Must stop the test here, because erasing the end iterator is undefined.
      ASSERT_NE(found, known.end()) << Describe(taken);
      known.erase(found);
    } else if (change.kind == Kind::Added) {
      ASSERT_EQ(found, known.end()) << Describe(taken);
      known.push_back(change.device.id);
    }
  }
  // The replay leaves b, a, d, since a is erased and then appended again; sorting makes the
  // comparison independent of that.
  std::sort(known.begin(), known.end());
  EXPECT_EQ(known, (std::vector<std::string>{"a", "b", "d"})) << Describe(taken);
  // a went with the state the reader knew, and came back as it is now.
  EXPECT_EQ(Describe(taken), "0:b@99 2:a@0 1:a@99 1:d@99 ");
}

TEST(ChangeQueue, OnlyAPushIntoAnEmptyQueueWakesTheReader) {
  ChangeQueue<DeviceChange> queue;
  EXPECT_TRUE(queue.Push(Change(Kind::Changed, "a")));
  EXPECT_FALSE(queue.Push(Change(Kind::Changed, "b")));
  // Merged into the pending change for a; a merge gives no wake either.
  EXPECT_FALSE(queue.Push(Change(Kind::Changed, "a")));
  queue.TakeAll();
  EXPECT_TRUE(queue.Push(Change(Kind::Changed, "a")));
  // A change that cancels the only pending one leaves nothing to wake for.
  queue.TakeAll();
  EXPECT_TRUE(queue.Push(Change(Kind::Added, "b")));
  EXPECT_FALSE(queue.Push(Change(Kind::Removed, "b")));
  // The push of Added already returned true, so a reader woken by it can find an empty queue and
  // has to accept that.
  EXPECT_TRUE(queue.TakeAll().empty());
}

}  // namespace
}  // namespace volknob
