// The changes a watcher has seen and JavaScript has not yet taken. A slider
// dragged at 100 changes a second, or streams that come and go while
// JavaScript is busy, must not flood the application, and the final state
// must not be lost. So a subject's pending changes are merged into what they
// come to, from what JavaScript last saw of it:
// - a new state replaces the pending state, or the pending appearance's;
// - a removal replaces a pending state, and cancels a pending appearance
//   (a subject that came and went unseen was never there for the reader);
// - a subject that went and came back keeps both, the appearance with the
//   latest state.
// So a subject has at most two pending changes. Something else about a
// subject (a new default) stays where it came, and nothing about the subject
// is merged across it, so order holds. A server loss makes every pending
// change of a subject moot. Free of Node-API types.
//
// `Change` has a `kind` member, and comes with two functions that argument
// lookup finds: RoleOf(change), a ChangeRole, and SameSubject(a, b) for
// changes of a subject.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace volknob {

enum class ChangeRole {
  Added,       // its subject appeared
  Updated,     // a new state of its subject
  Removed,     // its subject went
  Marked,      // something else about its subject, kept where it came
  ServerLost,  // every subject is forgotten
  ServerBack,  // the server answers again; its subjects follow as Added
};

template <typename Change>
class ChangeQueue {
 public:
  // Watcher thread. True when the queue was empty, so the reader must be
  // woken; otherwise a wake-up is already on its way.
  bool Push(const Change& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool wasEmpty = pending_.empty();
    Merge(change);
    // A push that cancelled the only pending change leaves nothing to read,
    // and the reader woken for it finds the queue empty.
    return wasEmpty && !pending_.empty();
  }

  // JavaScript thread. Every pending change, in order.
  std::vector<Change> TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(pending_, {});
  }

 private:
  static bool HasSubject(ChangeRole role) { return role != ChangeRole::ServerLost && role != ChangeRole::ServerBack; }

  void Merge(const Change& change) {
    const ChangeRole role = RoleOf(change);
    if (role == ChangeRole::ServerLost) {
      LoseServer(change);
      return;
    }
    if (!HasSubject(role) || role == ChangeRole::Marked) {
      pending_.push_back(change);
      return;
    }
    // The subject's latest pending change, if any.
    auto last = pending_.end();
    for (auto it = pending_.end(); it != pending_.begin();) {
      --it;
      if (HasSubject(RoleOf(*it)) && SameSubject(*it, change)) {
        last = it;
        break;
      }
    }
    const ChangeRole lastRole = last == pending_.end() ? ChangeRole::Marked : RoleOf(*last);
    const bool pendingPresent = lastRole == ChangeRole::Updated || lastRole == ChangeRole::Added;
    if ((role == ChangeRole::Updated || role == ChangeRole::Added) && pendingPresent) {
      // The pending change keeps its kind and takes the latest state.
      const auto kind = last->kind;
      *last = change;
      last->kind = kind;
      return;
    }
    if (role == ChangeRole::Removed && lastRole == ChangeRole::Added) {
      // Unseen, or seen before a pending removal that stands for both.
      pending_.erase(last);
      return;
    }
    if (role == ChangeRole::Removed && lastRole == ChangeRole::Updated) {
      *last = change;
      return;
    }
    pending_.push_back(change);
  }

  // Whatever was pending about subjects is forgotten with them. A loss
  // after a pending loss and return comes to the first loss alone.
  void LoseServer(const Change& change) {
    std::vector<Change> kept;
    for (Change& each : pending_) {
      if (!HasSubject(RoleOf(each))) kept.push_back(std::move(each));
    }
    pending_ = std::move(kept);
    const size_t count = pending_.size();
    if (count >= 2 && RoleOf(pending_[count - 1]) == ChangeRole::ServerBack &&
        RoleOf(pending_[count - 2]) == ChangeRole::ServerLost) {
      pending_.pop_back();
      return;
    }
    pending_.push_back(change);
  }

  std::mutex mutex_;
  std::vector<Change> pending_;
};

}  // namespace volknob
