// Presses and releases volume keys through SendInput, as a keyboard would:
//   inject_keys.exe [--gap MS] up|down|mute ...
// --gap waits that many milliseconds after each key (default 0). Exits 0
// when every event was injected, 2 on a bad argument, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  DWORD gap = 0;
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gap") == 0 && i + 1 < argc) {
      gap = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
      continue;
    }
    WORD key;
    if (std::strcmp(argv[i], "up") == 0) {
      key = VK_VOLUME_UP;
    } else if (std::strcmp(argv[i], "down") == 0) {
      key = VK_VOLUME_DOWN;
    } else if (std::strcmp(argv[i], "mute") == 0) {
      key = VK_VOLUME_MUTE;
    } else {
      std::fprintf(stderr, "inject_keys: unknown key '%s'\n", argv[i]);
      return 2;
    }
    INPUT events[2] = {};
    for (INPUT& event : events) {
      event.type = INPUT_KEYBOARD;
      event.ki.wVk = key;
      event.ki.dwFlags = KEYEVENTF_EXTENDEDKEY;
    }
    events[1].ki.dwFlags |= KEYEVENTF_KEYUP;
    if (SendInput(2, events, sizeof(INPUT)) != 2) {
      std::fprintf(stderr, "inject_keys: SendInput failed for '%s' (error %lu)\n", argv[i], GetLastError());
      ++failures;
    }
    if (gap > 0) Sleep(gap);
  }
  return failures == 0 ? 0 : 1;
}
