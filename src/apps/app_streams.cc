/*
 * Merges audio streams into one entry per application and device, and works out what each stream
 * update changes about those entries. Join holds the merging rules for both GroupIntoApps and
 * AppTracker, so a listing and a tracked entry agree. The tracker edits streams_ first, then
 * Report rebuilds the affected entry from it and compares the result with the copy in entries_.
 */
#include "apps/app_streams.h"

#include <algorithm>
#include <utility>

namespace volknob {
namespace {

// Adds one more stream's state to its entry's.
void Join(AppState* entry, const AppStream& stream, bool first) {
  // The first stream must assign, not merge: muted is combined with "and", so it has to start from
  // a real stream's value.
  if (first) {
    entry->id = AppEntryId(stream);
    entry->device = stream.device;
    entry->level = stream.level;
    entry->muted = stream.muted;
    entry->active = stream.active;
  } else {
    // The loudest stream sets the level, and one unmuted stream makes the entry unmuted: 0.3 muted
    // with 0.8 unmuted gives 0.8, unmuted.
    entry->level = std::max(entry->level, stream.level);
    entry->muted = entry->muted && stream.muted;
    entry->active = entry->active || stream.active;
  }
  // The earliest stream with a non-empty value wins, so the result depends on the order of the
  // calls.
  if (entry->name.empty()) entry->name = stream.name;
  if (entry->executable.empty()) entry->executable = stream.executable;
  if (entry->icon.empty()) entry->icon = stream.icon;
  if (stream.pid != 0) {
    // Keeps pids sorted and free of duplicates, so Same can compare them whatever order the
    // streams came in.
    const auto at = std::lower_bound(entry->pids.begin(), entry->pids.end(), stream.pid);
    if (at == entry->pids.end() || *at != stream.pid) entry->pids.insert(at, stream.pid);
  }
}

// Leaves out id and device because Report compares states of one id, which already encodes the
// device.
bool Same(const AppState& a, const AppState& b) {
  return a.name == b.name && a.pids == b.pids && a.executable == b.executable && a.icon == b.icon &&
         a.level == b.level && a.muted == b.muted && a.active == b.active;
}

}  // namespace

std::string AppEntryId(const std::string& appKey, const std::string& device) {
  std::string id = appKey;
  id.reserve(appKey.size() + 1 + device.size());
  id += '@';
  for (const char c : device) {
    // Device "a@b%" becomes "a%40b%25"; without escaping "%" too, devices "a@" and "a%40" would
    // collide.
    if (c == '%') {
      id += "%25";
    } else if (c == '@') {
      id += "%40";
    } else {
      id += c;
    }
  }
  return id;
}

std::vector<AppState> GroupIntoApps(const std::vector<AppStream>& streams) {
  std::vector<AppState> entries;
  std::map<std::string, size_t> byId;
  for (const AppStream& stream : streams) {
    // For a known id, emplace keeps the stored index; indices stay valid when the vector grows.
    const auto [at, first] = byId.emplace(AppEntryId(stream), entries.size());
    if (first) entries.emplace_back();
    Join(&entries[at->second], stream, first);
  }
  return entries;
}

void AppTracker::Put(const AppStream& stream, AppChangeSink* sink) {
  std::string left;
  const auto found = streams_.find(stream.key);
  if (found == streams_.end()) {
    streams_.emplace(stream.key, Known{nextOrder_++, stream});
  } else {
    // Taken before the overwrite, which would lose the old id.
    const std::string before = AppEntryId(found->second.stream);
    if (before != AppEntryId(stream)) left = before;
    found->second.stream = stream;
  }
  if (!left.empty()) Report(left, sink);
  Report(AppEntryId(stream), sink);
}

void AppTracker::Drop(const std::string& key, AppChangeSink* sink) {
  const auto found = streams_.find(key);
  if (found == streams_.end()) return;
  const std::string id = AppEntryId(found->second.stream);
  streams_.erase(found);
  Report(id, sink);
}

void AppTracker::Clear() {
  streams_.clear();
  entries_.clear();
}

std::vector<AppState> AppTracker::Entries() const {
  std::vector<const Known*> ordered;
  ordered.reserve(streams_.size());
  for (const auto& each : streams_) ordered.push_back(&each.second);
  // The map iterates by key, so first-seen order has to be restored here.
  std::sort(ordered.begin(), ordered.end(), [](const Known* a, const Known* b) { return a->order < b->order; });
  std::vector<AppStream> streams;
  streams.reserve(ordered.size());
  for (const Known* known : ordered) streams.push_back(known->stream);
  return GroupIntoApps(streams);
}

bool AppTracker::EntryOf(const std::string& id, AppState* entry) const {
  std::vector<const Known*> members;
  for (const auto& each : streams_) {
    if (AppEntryId(each.second.stream) == id) members.push_back(&each.second);
  }
  std::sort(members.begin(), members.end(), [](const Known* a, const Known* b) { return a->order < b->order; });
  for (size_t i = 0; i < members.size(); ++i) Join(entry, members[i]->stream, i == 0);
  return !members.empty();
}

void AppTracker::Report(const std::string& id, AppChangeSink* sink) {
  AppState now;
  const bool present = EntryOf(id, &now);
  const auto last = entries_.find(id);
  if (!present) {
    if (last == entries_.end()) return;
    // The stream is already gone, so Removed carries the last reported state.
    AppState gone = std::move(last->second);
    entries_.erase(last);
    if (sink != nullptr) sink->OnChange({AppChange::Kind::Removed, std::move(gone)});
    return;
  }
  if (last == entries_.end()) {
    entries_.emplace(id, now);
    if (sink != nullptr) sink->OnChange({AppChange::Kind::Added, std::move(now)});
    return;
  }
  // With streams at 0.8 and 0.3, raising the quieter to 0.5 leaves 0.8 and reports nothing.
  if (Same(last->second, now)) return;
  last->second = now;
  if (sink != nullptr) sink->OnChange({AppChange::Kind::Changed, std::move(now)});
}

}  // namespace volknob
