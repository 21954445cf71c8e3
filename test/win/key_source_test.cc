// The Windows key source and clock on a real message queue (Wine or
// Windows): registration, hot-key delivery through SendInput, the quit
// request from another thread before and after attaching, presses queued
// ahead of a quit, the presses' time stamps, and the release of the keys. Prints one line per check; exits 0 when all
// pass.
#include <windows.h>
#undef GetMessage

#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "listener/clock.h"
#include "listener/key_source.h"

namespace volknob {
int64_t PerformanceCountToNanoseconds(int64_t count, int64_t frequency);
int64_t AdvanceTickTimeline(int64_t timeline, uint32_t* last, uint32_t raw);
}  // namespace volknob

using volknob::KeyMessage;
using volknob::KeySource;
using Kind = KeyMessage::Kind;

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::HotKey:
      return "HotKey";
    case Kind::Other:
      return "Other";
    case Kind::Quit:
      return "Quit";
    case Kind::Disconnected:
      return "Disconnected";
    case Kind::Failed:
      return "Failed";
  }
  return "?";
}

void Press(WORD key) {
  INPUT events[2] = {};
  for (INPUT& event : events) {
    event.type = INPUT_KEYBOARD;
    event.ki.wVk = key;
    event.ki.dwFlags = KEYEVENTF_EXTENDEDKEY;
  }
  events[1].ki.dwFlags |= KEYEVENTF_KEYUP;
  SendInput(2, events, sizeof(INPUT));
}

// Presses `key` and waits until its hot key is in this thread's queue, so
// that whatever is posted next comes after it. False when it never comes.
bool PressAndWaitQueued(WORD key) {
  GetQueueStatus(QS_HOTKEY);  // forget what was added before
  Press(key);
  for (int poll = 0; poll < 5000; ++poll) {
    if ((LOWORD(GetQueueStatus(QS_HOTKEY)) & QS_HOTKEY) != 0) return true;
    Sleep(1);
  }
  return false;
}

// The next message that is not Other.
KeyMessage NextKeyMessage(KeySource& source) {
  KeyMessage message = source.GetMessage();
  while (message.kind == Kind::Other) message = source.GetMessage();
  return message;
}

// Runs `body` on a thread of its own, as the listener does, and waits for it.
void OnThread(const std::function<void()>& body) { std::thread(body).join(); }

const struct {
  int id;
  uint32_t key;
} kKeys[] = {{1, volknob::kVolumeUpKey}, {2, volknob::kVolumeDownKey}, {3, volknob::kVolumeMuteKey}};

void HotKeysArriveWithTheirIds() {
  OnThread([] {
    auto source = KeySource::Create();
    source->AttachToCurrentThread();
    for (const auto& key : kKeys) Check(source->RegisterHotKey(key.id, key.key), "register a volume key");

    // Another thread cannot take a key this one holds.
    OnThread([] {
      auto other = KeySource::Create();
      other->AttachToCurrentThread();
      Check(!other->RegisterHotKey(1, volknob::kVolumeUpKey), "a held key cannot be registered twice");
      other->ReleaseKeys();
    });

    const struct {
      WORD press;
      uint64_t id;
    } presses[] = {{VK_VOLUME_MUTE, 3}, {VK_VOLUME_UP, 1}, {VK_VOLUME_DOWN, 2}, {VK_VOLUME_UP, 1}};
    for (const auto& press : presses) Press(press.press);
    for (const auto& press : presses) {
      KeyMessage message = source->GetMessage();
      while (message.kind == Kind::Other) message = source->GetMessage();
      char what[96];
      std::snprintf(what, sizeof what, "press arrives as HotKey id %llu (got %s id %llu)",
                    static_cast<unsigned long long>(press.id), KindName(message.kind),
                    static_cast<unsigned long long>(message.id));
      Check(message.kind == Kind::HotKey && message.id == press.id, what);
    }

    PostThreadMessageA(GetCurrentThreadId(), WM_USER + 7, 0, 0);
    Check(source->GetMessage().kind == Kind::Other, "another thread message is Other");

    source->ReleaseKeys();
    // Released while this thread still runs: another thread gets every key.
    OnThread([] {
      auto next = KeySource::Create();
      next->AttachToCurrentThread();
      bool all = true;
      for (const auto& key : kKeys) all = next->RegisterHotKey(key.id, key.key) && all;
      Check(all, "released keys can be registered by another thread");
      next->ReleaseKeys();
    });
  });
}

void QuitFromAnotherThread() {
  // Posted at once after attaching, before the first wait.
  for (int round = 0; round < 20; ++round) {
    auto source = KeySource::Create();
    HANDLE attached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Kind kind = Kind::Other;
    std::thread listener([&] {
      source->AttachToCurrentThread();
      SetEvent(attached);
      kind = source->GetMessage().kind;
      source->ReleaseKeys();
    });
    WaitForSingleObject(attached, INFINITE);
    source->PostQuit();
    listener.join();
    CloseHandle(attached);
    if (kind != Kind::Quit) {
      Check(false, "a quit posted right after attach ends the wait");
      return;
    }
  }
  Check(true, "a quit posted right after attach ends the wait (20 rounds)");

  // Posted while the thread is blocked in its wait.
  auto source = KeySource::Create();
  HANDLE attached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Kind kind = Kind::Other;
  std::thread listener([&] {
    source->AttachToCurrentThread();
    source->RegisterHotKey(1, volknob::kVolumeUpKey);
    SetEvent(attached);
    kind = source->GetMessage().kind;
    source->ReleaseKeys();
  });
  WaitForSingleObject(attached, INFINITE);
  Sleep(50);
  source->PostQuit();
  listener.join();
  CloseHandle(attached);
  Check(kind == Kind::Quit, "a quit posted during the wait ends it");
}

void QuitBeforeAttach() {
  auto source = KeySource::Create();
  source->PostQuit();
  Kind kind = Kind::Other;
  OnThread([&] {
    source->AttachToCurrentThread();
    kind = source->GetMessage().kind;
    source->ReleaseKeys();
  });
  Check(kind == Kind::Quit, "a quit posted before attach is not lost");
}

// A stop asked for while presses wait in the queue: each of them comes out,
// in order, before the Quit.
void PressesQueuedBeforeQuit() {
  OnThread([] {
    auto source = KeySource::Create();
    source->AttachToCurrentThread();
    for (const auto& key : kKeys) source->RegisterHotKey(key.id, key.key);
    const struct {
      WORD press;
      uint64_t id;
    } presses[] = {{VK_VOLUME_UP, 1}, {VK_VOLUME_MUTE, 3}, {VK_VOLUME_DOWN, 2}, {VK_VOLUME_UP, 1}};
    bool queued = true;
    for (const auto& press : presses) queued = PressAndWaitQueued(press.press) && queued;
    Check(queued, "each injected press reached the queue");
    // From another thread, as stopVolumeKeyListen does.
    OnThread([&] { source->PostQuit(); });
    bool inOrder = true;
    for (const auto& press : presses) {
      const KeyMessage message = NextKeyMessage(*source);
      if (message.kind != Kind::HotKey || message.id != press.id) {
        std::printf("     want HotKey id %llu, got %s id %llu\n", static_cast<unsigned long long>(press.id),
                    KindName(message.kind), static_cast<unsigned long long>(message.id));
        inOrder = false;
      }
    }
    Check(inOrder, "presses queued before a quit come out, in order");
    Check(NextKeyMessage(*source).kind == Kind::Quit, "then the quit");
    Check(source->GetMessage().kind == Kind::Quit, "and the quit again at the next wait");
    source->ReleaseKeys();
  });
}

// Each press carries the message's time on a never-decreasing timeline and
// the system tick as its granularity.
void PressesAreStamped() {
  OnThread([] {
    auto source = KeySource::Create();
    source->AttachToCurrentThread();
    source->RegisterHotKey(1, volknob::kVolumeUpKey);
    constexpr int kPresses = 5;
    constexpr int kGapMilliseconds = 40;
    for (int i = 0; i < kPresses; ++i) {
      Press(VK_VOLUME_UP);
      Sleep(kGapMilliseconds);
    }
    bool granular = true;
    bool ordered = true;
    int64_t first = 0;
    int64_t previous = 0;
    int64_t granularity = 0;
    for (int i = 0; i < kPresses; ++i) {
      const KeyMessage message = NextKeyMessage(*source);
      granularity = message.pressedAtGranularity;
      // A tick between 0.5 ms and 100 ms; Windows' default is 15.625 ms.
      granular = granular && message.kind == Kind::HotKey && granularity >= 500000 && granularity <= 100000000;
      if (i == 0) first = message.pressedAt;
      ordered = ordered && (i == 0 || message.pressedAt >= previous);
      previous = message.pressedAt;
    }
    std::printf("     granularity %lld ns, stamps span %lld ns\n", static_cast<long long>(granularity),
                static_cast<long long>(previous - first));
    Check(granular, "each press has a granularity of one system tick");
    Check(ordered, "stamps never decrease");
    // The presses were made at least kGapMilliseconds apart; each stamp
    // is off by at most one tick.
    Check(previous - first >= (kPresses - 1) * kGapMilliseconds * 1000000LL - granularity,
          "stamps are as far apart as the presses were");
    source->ReleaseKeys();
  });
}

void TickTimeline() {
  constexpr int64_t kMs = 1000000;
  const struct {
    const char* what;
    int64_t timeline;
    uint32_t last, raw;
    int64_t wantTimeline;
    uint32_t wantLast;
  } cases[] = {
      {"same time", 7 * kMs, 1000, 1000, 7 * kMs, 1000},
      {"one tick on", 7 * kMs, 1000, 1016, 23 * kMs, 1016},
      {"across the 32-bit wrap", 5 * kMs, 0xFFFFFFF0u, 0x10, 37 * kMs, 0x10},
      {"49 days after the start", 0, 0, 0x7FFFFFFFu, 0x7FFFFFFFLL * kMs, 0x7FFFFFFFu},
      {"an older stamp keeps the timeline", 10 * kMs, 2000, 1990, 10 * kMs, 2000},
      {"an older stamp across the wrap", 10 * kMs, 0x10, 0xFFFFFFF0u, 10 * kMs, 0x10},
  };
  bool all = true;
  for (const auto& c : cases) {
    uint32_t last = c.last;
    const int64_t got = volknob::AdvanceTickTimeline(c.timeline, &last, c.raw);
    if (got != c.wantTimeline || last != c.wantLast) {
      std::printf("     %s: got %lld at %u, want %lld at %u\n", c.what, static_cast<long long>(got), last,
                  static_cast<long long>(c.wantTimeline), c.wantLast);
      all = false;
    }
  }
  Check(all, "message times unwrap into the 64-bit timeline");
}

void ClockFormula() {
  const int64_t kMax = INT64_MAX;
  const struct {
    int64_t count, frequency, nanoseconds;
  } cases[] = {
      {0, 10000000, 0},
      {1, 10000000, 100},
      {10000001, 10000000, 1000000100},
      {999, 1000, 999000000},
      {3, 3000000000, 1},  // below one nanosecond per tick is truncated
      {7, 3, 2333333333},
      // Three years at 10 MHz: a plain count * 1e9 would overflow.
      {1000000000000000LL, 10000000, 100000000000000000LL},
      {kMax, 1000000000, kMax},
  };
  bool all = true;
  for (const auto& c : cases) {
    const int64_t got = volknob::PerformanceCountToNanoseconds(c.count, c.frequency);
    if (got != c.nanoseconds) {
      std::printf("     count %lld at %lld Hz: got %lld, want %lld\n", static_cast<long long>(c.count),
                  static_cast<long long>(c.frequency), static_cast<long long>(got),
                  static_cast<long long>(c.nanoseconds));
      all = false;
    }
  }
  Check(all, "performance count to nanoseconds");

  volknob::Clock& clock = volknob::Clock::System();
  int64_t previous = clock.NowNanoseconds();
  bool monotonic = true;
  for (int i = 0; i < 100000; ++i) {
    const int64_t now = clock.NowNanoseconds();
    monotonic = monotonic && now >= previous;
    previous = now;
  }
  Check(monotonic, "the clock never goes back");
  // Units, not speed: a 100 ms sleep is 100 ms of nanoseconds give or take
  // scheduling, never 100 us or 100 s.
  const int64_t before = clock.NowNanoseconds();
  Sleep(100);
  const int64_t slept = clock.NowNanoseconds() - before;
  Check(slept >= 50000000 && slept < 10000000000LL, "the clock counts nanoseconds");
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  HotKeysArriveWithTheirIds();
  QuitFromAnotherThread();
  QuitBeforeAttach();
  PressesQueuedBeforeQuit();
  PressesAreStamped();
  TickTimeline();
  ClockFormula();
  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
