// The Windows key source and clock on a real message queue (Wine or
// Windows): registration, hot-key delivery through SendInput, the quit
// request from another thread before and after attaching, and the release
// of the keys. Prints one line per check; exits 0 when all pass.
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
}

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
  ClockFormula();
  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
