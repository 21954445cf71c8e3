// The volume keys on Windows: global hot keys of the listener thread, whose
// presses arrive as WM_HOTKEY on that thread's own message queue.
#include <windows.h>
// <windows.h> maps GetMessage to GetMessageA; the interface's method of that
// name must keep its own.
#undef GetMessage

#include <atomic>
#include <cstdint>
#include <vector>

#include "listener/key_source.h"

namespace volknob {

// The tick timeline `timeline` (nanoseconds) moved on to the message time
// `raw`, from the message time `*last` it stands at. Message times are
// GetTickCount milliseconds in 32 bits and wrap every 49.7 days, so the
// unsigned difference is the time that passed. One that reads as more than
// half the range is a stamp older than the last: the timeline and `*last`
// then stay where they are.
int64_t AdvanceTickTimeline(int64_t timeline, uint32_t* last, uint32_t raw) {
  constexpr int64_t kNanosecondsPerMillisecond = 1000000;
  const uint32_t passed = raw - *last;
  if (passed > UINT32_MAX / 2) return timeline;
  *last = raw;
  return timeline + static_cast<int64_t>(passed) * kNanosecondsPerMillisecond;
}

namespace {

// The system tick that stamps messages, in nanoseconds: the interval of
// the clock interrupt, about 15.625 ms unless the system says otherwise.
int64_t MessageTimeGranularity() {
  constexpr int64_t kDefaultTick = 15625000;
  DWORD adjustment = 0;
  DWORD increment = 0;  // 100 ns units
  BOOL adjustmentDisabled = FALSE;
  if (GetSystemTimeAdjustment(&adjustment, &increment, &adjustmentDisabled) == 0 || increment == 0) return kDefaultTick;
  return static_cast<int64_t>(increment) * 100;
}

class HotKeySource final : public KeySource {
 public:
  void AttachToCurrentThread() override {
    // A thread has no message queue until it first calls a USER32 message
    // function, and PostThreadMessage to a thread without one fails. Make
    // the queue now, then publish the id, so that any post that sees the id
    // lands in a queue.
    MSG msg;
    PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    threadId_.store(GetCurrentThreadId());
  }

  bool RegisterHotKey(int id, uint32_t virtualKey) override {
    if (::RegisterHotKey(nullptr, id, 0, virtualKey) == 0) {
      // Any other failure means the desktop takes no hot keys from this process.
      refusal_ = GetLastError() == ERROR_HOTKEY_ALREADY_REGISTERED ? KeyRefusal::Held : KeyRefusal::NoDisplay;
      return false;
    }
    registered_.push_back(id);
    return true;
  }

  KeyRefusal WhyRefused() const override { return refusal_; }

  KeyMessage GetMessage() override {
    MSG msg;
    if (quitRequested_.load()) {
      // Whatever came before the quit still counts. A quit asked for before
      // the thread had attached was never posted, so an empty queue ends
      // the wait as well.
      if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) == 0) return {KeyMessage::Kind::Quit, 0, nullptr};
    } else {
      const BOOL result = GetMessageA(&msg, nullptr, 0, 0);
      if (result == 0) return {KeyMessage::Kind::Quit, 0, nullptr};
      if (result == -1) return {KeyMessage::Kind::Failed, 0, nullptr};
    }
    if (msg.message == WM_QUIT) return {KeyMessage::Kind::Quit, 0, nullptr};
    if (msg.message != WM_HOTKEY) return {KeyMessage::Kind::Other, 0, nullptr};
    KeyMessage press{KeyMessage::Kind::HotKey, static_cast<uint64_t>(msg.wParam), nullptr};
    press.pressedAt = Stamp(msg.time);
    press.pressedAtGranularity = granularity_;
    return press;
  }

  void ReleaseKeys() override {
    for (int id : registered_) UnregisterHotKey(nullptr, id);
    registered_.clear();
  }

  bool QuitPosted() const override { return quitRequested_.load(); }

  void PostQuit() override {
    // The flag first: a thread that has not attached yet finds it at its
    // first wait; one that has attached gets the posted WM_QUIT.
    quitRequested_.store(true);
    const DWORD threadId = threadId_.load();
    if (threadId != 0) PostThreadMessageA(threadId, WM_QUIT, 0, 0);
  }

 private:
  // Listener thread. The message time `raw` on the source's timeline, which
  // starts at 0 with the first press.
  int64_t Stamp(DWORD raw) {
    if (!stamped_) {
      lastRaw_ = raw;
      stamped_ = true;
    }
    timeline_ = AdvanceTickTimeline(timeline_, &lastRaw_, raw);
    return timeline_;
  }

  std::atomic<DWORD> threadId_{0};
  std::atomic<bool> quitRequested_{false};
  std::vector<int> registered_;            // listener thread only
  KeyRefusal refusal_ = KeyRefusal::Held;  // listener thread only
  const int64_t granularity_ = MessageTimeGranularity();
  // The press timeline; listener thread only.
  bool stamped_ = false;
  uint32_t lastRaw_ = 0;
  int64_t timeline_ = 0;
};

}  // namespace

std::unique_ptr<KeySource> KeySource::Create() { return std::make_unique<HotKeySource>(); }

}  // namespace volknob
