/*
 * Checks, with hand-made streams and no sound server, how streams are turned into application
 * entries. GroupIntoApps gets a whole list at once, and AppEntryId only the two parts of an id.
 * AppTracker gets one stream at a time, and a Recorder collects the changes it reports, so that
 * each step can be compared with one string.
 */
#include "apps/app_streams.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace volknob {
namespace {

// The name repeats the application key, as no test here looks at names.
AppStream Stream(const std::string& key, const std::string& app, const std::string& device, uint32_t pid, float level,
                 bool muted = false, bool active = true) {
  AppStream stream;
  stream.key = key;
  stream.appKey = app;
  stream.device = device;
  stream.name = app;
  stream.pid = pid;
  stream.level = level;
  stream.muted = muted;
  stream.active = active;
  return stream;
}

// Writes every change as its kind and entry id, in order of arrival, so one comparison covers the
// number, the kinds and the order of the changes.
struct Recorder final : AppChangeSink {
  std::string seen;
  void OnChange(const AppChange& change) override {
    // Indexed by the numeric value of the kind, so the texts have to stand in the order of its
    // enumerators.
    static const char* const kNames[] = {"changed", "added", "removed", "lost", "back"};
    seen += std::string(kNames[static_cast<int>(change.kind)]) + ":" + change.app.id + " ";
  }
};

TEST(GroupIntoApps, OneEntryPerApplicationPerDevice) {
  const std::vector<AppStream> streams = {
      Stream("1", "player", "sinkA", 30, 0.2f, true, false), Stream("2", "player", "sinkA", 20, 0.6f, false, false),
      Stream("3", "chat", "sinkA", 40, 0.5f, true, true),    Stream("4", "player", "sinkB", 30, 0.1f, true, true),
      Stream("5", "player", "sinkA", 20, 0.3f, false, true),
  };
  const std::vector<AppState> apps = GroupIntoApps(streams);
  ASSERT_EQ(apps.size(), 3u);
  // Entries come in the order in which their first streams appear in the list.
  EXPECT_EQ(apps[0].id, "player@sinkA");
  // Streams 1, 2 and 5 have the pids 30, 20 and 20: sorted, and each one once.
  EXPECT_EQ(apps[0].pids, (std::vector<uint32_t>{20, 30}));
  EXPECT_FLOAT_EQ(apps[0].level, 0.6f);  // the loudest stream's
  EXPECT_FALSE(apps[0].muted);           // not every stream is muted
  EXPECT_TRUE(apps[0].active);           // one stream plays
  EXPECT_EQ(apps[1].id, "chat@sinkA");
  EXPECT_TRUE(apps[1].muted);
  EXPECT_EQ(apps[2].id, "player@sinkB");
  EXPECT_EQ(apps[2].device, "sinkB");
}

TEST(AppEntryId, OrdinaryNamesReadAsTheyAreAndNoTwoEntriesShareAnId) {
  // Only the device part is escaped, % as %25 and @ as %40. The last @ of an id is therefore the
  // separator, whatever the application's name holds: "evil" on "x@sinkA" gives "evil@x%40sinkA",
  // apart from "evil@x" on "sinkA".
  const struct {
    const char* app;
    const char* device;
    const char* id;
  } cases[] = {
      {"player", "sinkA", "player@sinkA"},
      {"Volknob Player", "alsa_output.pci-0000_00_1f.3.analog-stereo",
       "Volknob Player@alsa_output.pci-0000_00_1f.3.analog-stereo"},
      {"evil@x", "sinkA", "evil@x@sinkA"},
      {"evil", "x@sinkA", "evil@x%40sinkA"},
      {"evil", "x%40sinkA", "evil@x%2540sinkA"},
      {"50%", "sinkA", "50%@sinkA"},
      {"\\Device\\App.exe%b{00000000-0000-0000-0000-000000000000}", "{0.0.0.00000000}.{1}",
       "\\Device\\App.exe%b{00000000-0000-0000-0000-000000000000}@{0.0.0.00000000}.{1}"},
      {"", "", "@"},
      {"@", "", "@@"},
      {"", "@", "@%40"},
  };
  std::set<std::string> ids;
  for (const auto& each : cases) {
    EXPECT_EQ(AppEntryId(each.app, each.device), each.id) << each.app << " on " << each.device;
    ids.insert(each.id);
  }
  // The set drops duplicates, so equal sizes mean that no two cases share an id.
  EXPECT_EQ(ids.size(), std::size(cases));
  // The two that read alike stay two entries, each with its own stream.
  const std::vector<AppState> apps =
      GroupIntoApps({Stream("1", "evil@x", "sinkA", 10, 0.5f), Stream("2", "evil", "x@sinkA", 20, 0.5f)});
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].pids, std::vector<uint32_t>{10});
  EXPECT_EQ(apps[1].pids, std::vector<uint32_t>{20});
}

TEST(AppTracker, ReportsEachEntrysChangesOnly) {
  struct Step {
    enum { Put, Drop } what;
    AppStream stream;
    std::string seen;
  };
  // One tracker goes through all steps, so each expectation depends on the steps before it.
  const Step steps[] = {
      {Step::Put, Stream("1", "player", "sinkA", 30, 0.5f), "added:player@sinkA "},
      {Step::Put, Stream("2", "player", "sinkA", 31, 0.5f), "changed:player@sinkA "},  // a new pid
      {Step::Put, Stream("2", "player", "sinkA", 31, 0.4f), ""},  // not the loudest: the entry is the same
      {Step::Put, Stream("2", "player", "sinkB", 31, 0.4f), "changed:player@sinkA added:player@sinkB "},  // moved
      {Step::Drop, Stream("1", "", "", 0, 0), "removed:player@sinkA "},
      {Step::Drop, Stream("9", "", "", 0, 0), ""},  // never known
  };
  AppTracker tracker;
  for (const Step& step : steps) {
    Recorder recorder;
    if (step.what == Step::Put) {
      tracker.Put(step.stream, &recorder);
    } else {
      // A stream is dropped by its key alone, so the Drop steps leave the other fields empty.
      tracker.Drop(step.stream.key, &recorder);
    }
    EXPECT_EQ(recorder.seen, step.seen) << "after stream " << step.stream.key;
  }
}

TEST(AppTracker, AFirstListingOnlyRecords) {
  AppTracker tracker;
  // With a null sink the stream is recorded and nothing is reported.
  tracker.Put(Stream("1", "player", "sinkA", 30, 0.5f), nullptr);
  tracker.Put(Stream("2", "chat", "sinkA", 31, 0.5f), nullptr);
  EXPECT_EQ(tracker.Entries().size(), 2u);
  Recorder recorder;
  // Putting an identical stream again is no change, which also shows that the silent Put did
  // record it.
  tracker.Put(Stream("1", "player", "sinkA", 30, 0.5f), &recorder);
  EXPECT_EQ(recorder.seen, "");
  tracker.Clear();
  EXPECT_TRUE(tracker.Entries().empty());
  // After Clear the tracker knows no streams, so the same one counts as added.
  tracker.Put(Stream("1", "player", "sinkA", 30, 0.5f), &recorder);
  EXPECT_EQ(recorder.seen, "added:player@sinkA ");
}

}  // namespace
}  // namespace volknob
