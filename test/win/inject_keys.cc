// The volume keys of the Windows tests, pressed or held from a process of
// their own, as a keyboard or another program would:
//   inject_keys.exe [--gap MS] up|down|mute ...
//       presses and releases each key through SendInput, waiting MS
//       milliseconds after each (default 0)
//   inject_keys.exe serve
//       reads one key name a line from stdin, presses and releases it, and
//       answers a line with the performance-counter time of the press in
//       nanoseconds, or an error text
//   inject_keys.exe hold up|down|mute
//       registers the key as a hot key of its own, answers "ready" and keeps
//       it until stdin closes; exit code 2 when another registration holds it
// Exit codes: 0 done, 1 an injection or registration failed, 2 the key is
// held elsewhere (hold), 3 a bad argument.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool KeyCode(const char* name, WORD* key) {
  const struct {
    const char* name;
    WORD key;
  } keys[] = {{"up", VK_VOLUME_UP}, {"down", VK_VOLUME_DOWN}, {"mute", VK_VOLUME_MUTE}};
  for (const auto& entry : keys) {
    if (std::strcmp(name, entry.name) == 0) {
      *key = entry.key;
      return true;
    }
  }
  return false;
}

long long NowNanoseconds() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return (count.QuadPart / frequency.QuadPart) * 1000000000LL +
         ((count.QuadPart % frequency.QuadPart) * 1000000000LL) / frequency.QuadPart;
}

bool Press(WORD key) {
  INPUT events[2] = {};
  for (INPUT& event : events) {
    event.type = INPUT_KEYBOARD;
    event.ki.wVk = key;
    event.ki.dwFlags = KEYEVENTF_EXTENDEDKEY;
  }
  events[1].ki.dwFlags |= KEYEVENTF_KEYUP;
  return SendInput(2, events, sizeof(INPUT)) == 2;
}

int Serve() {
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    WORD key;
    if (!KeyCode(line, &key)) {
      std::printf("unknown key '%s'\n", line);
    } else {
      const long long stamp = NowNanoseconds();
      if (Press(key)) {
        std::printf("%lld\n", stamp);
      } else {
        std::printf("SendInput failed (error %lu)\n", GetLastError());
      }
    }
    std::fflush(stdout);
  }
  return 0;
}

int Hold(const char* name) {
  WORD key;
  if (!KeyCode(name, &key)) return 3;
  if (!RegisterHotKey(nullptr, 1, 0, key)) {
    const DWORD error = GetLastError();
    std::printf("RegisterHotKey failed (error %lu)\n", error);
    return error == ERROR_HOTKEY_ALREADY_REGISTERED ? 2 : 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[64];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  UnregisterHotKey(nullptr, 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) return Serve();
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return Hold(argv[2]);
  DWORD gap = 0;
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gap") == 0 && i + 1 < argc) {
      gap = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
      continue;
    }
    WORD key;
    if (!KeyCode(argv[i], &key)) {
      std::fprintf(stderr, "inject_keys: unknown key '%s'\n", argv[i]);
      return 3;
    }
    if (!Press(key)) {
      std::fprintf(stderr, "inject_keys: SendInput failed for '%s' (error %lu)\n", argv[i], GetLastError());
      ++failures;
    }
    if (gap > 0) Sleep(gap);
  }
  return failures == 0 ? 0 : 1;
}
