/*
 * Plays a scripted key queue to a listener: the test side pushes timed messages, and GetMessage
 * hands them out in push order, setting the fake clock to each one's time. One mutex guards the
 * source's state, so a test may push or read counts while the listener waits.
 */
#include "listener/key_source_fake.h"

namespace volknob {

int64_t FakeClock::NowNanoseconds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

// Push times in ascending order: an earlier value turns the clock back.
void FakeClock::Set(int64_t nanoseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ = nanoseconds;
}

void FakeKeySource::Push(KeyMessage message, int64_t atNanoseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back({message, atNanoseconds});
  changed_.notify_all();
}

std::vector<uint32_t> FakeKeySource::attempted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attempted_;
}

size_t FakeKeySource::heldAtRelease() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldAtRelease_;
}

int FakeKeySource::releases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return releases_;
}

int FakeKeySource::quitsPosted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return quitsPosted_;
}

bool FakeKeySource::attached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attached_;
}

void FakeKeySource::AttachToCurrentThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  attached_ = true;
}

bool FakeKeySource::RegisterHotKey(int, uint32_t virtualKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  attempted_.push_back(virtualKey);
  if (failing_.count(virtualKey) != 0) return false;
  ++held_;
  return true;
}

KeyMessage FakeKeySource::GetMessage() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return quit_ || !queue_.empty(); });
  // Queued messages come first, as in a real queue the quit request goes last.
  if (queue_.empty()) return {KeyMessage::Kind::Quit, 0, nullptr};
  const Timed next = queue_.front();
  queue_.pop_front();
  // The clock has its own mutex; unlocking first keeps the two from being held together.
  lock.unlock();
  clock_.Set(next.at);
  return next.message;
}

void FakeKeySource::ReleaseKeys() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++releases_;
  // A second release with no registration in between overwrites this with 0.
  heldAtRelease_ = held_;
  held_ = 0;
}

bool FakeKeySource::QuitPosted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return quit_;
}

void FakeKeySource::PostQuit() {
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = true;
  // Repeat calls are counted, but the flag stays set, so every later wait on an empty queue yields
  // Quit.
  ++quitsPosted_;
  changed_.notify_all();
}

}  // namespace volknob
