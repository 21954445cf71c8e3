// A key source and clock held in memory, for unit tests. A test queues key
// messages, each at a time of the fake clock, and makes registrations fail.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "listener/clock.h"
#include "listener/key_source.h"

namespace volknob {

class FakeClock final : public Clock {
 public:
  int64_t NowNanoseconds() override;
  void Set(int64_t nanoseconds);

 private:
  std::mutex mutex_;
  int64_t now_ = 0;
};

class FakeKeySource final : public KeySource {
 public:
  // Messages move `clock` to their time as the listener takes them.
  explicit FakeKeySource(FakeClock& clock) : clock_(clock) {}

  // Test side.
  void Push(KeyMessage message, int64_t atNanoseconds);
  void PushHotKey(uint64_t id, int64_t atNanoseconds) { Push({KeyMessage::Kind::HotKey, id, nullptr}, atNanoseconds); }
  // Its registration fails, for the reason given.
  void FailRegistrationOf(uint32_t virtualKey, KeyRefusal why = KeyRefusal::Held) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.insert(virtualKey);
    refusal_ = why;
  }
  // What FailureReason() tells after a failed registration.
  void TellFailureReason(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    failureReason_ = reason;
  }
  // Every key asked for, in order, whether or not its registration held.
  std::vector<uint32_t> attempted() const;
  // How many keys were registered when the listener released them.
  size_t heldAtRelease() const;
  int releases() const;
  int quitsPosted() const;
  bool attached() const;

  // Listener side.
  void AttachToCurrentThread() override;
  bool RegisterHotKey(int id, uint32_t virtualKey) override;
  std::string FailureReason() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return failureReason_;
  }
  KeyRefusal WhyRefused() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusal_;
  }
  KeyMessage GetMessage() override;  // waits until a message is queued or quit is posted
  void ReleaseKeys() override;
  void PostQuit() override;
  bool QuitPosted() const override;

 private:
  struct Timed {
    KeyMessage message;
    int64_t at;
  };
  FakeClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Timed> queue_;
  std::set<uint32_t> failing_;
  KeyRefusal refusal_ = KeyRefusal::Held;
  std::string failureReason_;
  std::vector<uint32_t> attempted_;
  size_t held_ = 0;
  size_t heldAtRelease_ = 0;
  bool attached_ = false;
  bool quit_ = false;
  int quitsPosted_ = 0;
  int releases_ = 0;
};

}  // namespace volknob
