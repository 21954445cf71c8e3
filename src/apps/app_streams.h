// The streams of the applications (Linux: sink inputs; Windows: audio
// sessions) and how they make up the entries of AppDirectory: one entry per
// application per output device. Every platform's directory and watcher
// group through here, so an entry means the same everywhere. Free of
// platform and Node-API types.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "apps/app_watcher.h"
#include "records/app_stream.h"

namespace volknob {

// The id of the entry that holds the streams of `appKey` on `device`:
// "APPKEY@DEVICE", with "%" and "@" in the device written "%25" and "%40".
// So the last "@" always ends the application's part, and two entries
// never share an id, whatever their names hold (a sink's name may hold "@").
std::string AppEntryId(const std::string& appKey, const std::string& device);
inline std::string AppEntryId(const AppStream& stream) { return AppEntryId(stream.appKey, stream.device); }

// The entries that the streams make, in the order of each one's first stream.
std::vector<AppState> GroupIntoApps(const std::vector<AppStream>& streams);

// The streams a watcher knows, and the entries they make: each update
// reports what it changed about the entries. One thread.
class AppTracker {
 public:
  // Records a stream's new state. With a sink, reports its entry as Added or
  // Changed, and the entry it left, if it moved, as Changed or Removed;
  // without one, only records (a watcher's first listing).
  void Put(const AppStream& stream, AppChangeSink* sink);
  // Forgets a stream, reporting its entry as Changed or Removed.
  void Drop(const std::string& key, AppChangeSink* sink);
  // Forgets every stream, reporting nothing (the audio system went away).
  void Clear();
  bool Knows(const std::string& key) const { return streams_.count(key) != 0; }
  // Every entry, as a listing would give them.
  std::vector<AppState> Entries() const;

 private:
  // Reports the entry `id` if it differs from what was last reported.
  void Report(const std::string& id, AppChangeSink* sink);
  // The entry `id` as the streams make it now; false when no stream is left.
  bool EntryOf(const std::string& id, AppState* entry) const;

  uint64_t nextOrder_ = 0;
  struct Known {
    uint64_t order;  // when the stream was first seen, for the entries' order
    AppStream stream;
  };
  std::map<std::string, Known> streams_;
  std::map<std::string, AppState> entries_;  // as last reported, by id
};

}  // namespace volknob
