// Changes of the Core Audio double's state made from a process of their own,
// as another program's mixer makes them:
//   double_tool.exe signal
//       tells the double that its state files changed (a test wrote them)
//   double_tool.exe levels <device> <from> <to>
//       sets the device's level to each whole percent from <from> to <to> in
//       turn, as fast as it can, telling the double after each
// The state folder is VOLKNOB_DOUBLE_DIR, as for the double. Exit codes: 0
// done, 1 a file or the event could not be had, 3 a bad argument.
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool Signal() {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Local\\volknob-com-double-changed");
  if (event == nullptr) return false;
  const bool done = SetEvent(event) != 0;
  CloseHandle(event);
  return done;
}

// The least float that reads as `percent` when multiplied by 100 and truncated.
float LevelOfWholePercent(int percent) {
  float level = static_cast<float>(percent) / 100.0f;
  while (static_cast<int>(level * 100.0f) < percent) level = std::nextafter(level, 2.0f);
  return level;
}

bool WriteLevel(const std::string& device, float level) {
  char dir[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("VOLKNOB_DOUBLE_DIR", dir, sizeof dir);
  if (length == 0 || length >= sizeof dir) return false;
  uint32_t bits;
  std::memcpy(&bits, &level, sizeof bits);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Local\\volknob-com-double");
  if (mutex == nullptr) return false;
  WaitForSingleObject(mutex, INFINITE);
  FILE* file = std::fopen((std::string(dir, length) + "\\" + device + ".level").c_str(), "wb");
  if (file != nullptr) {
    std::fprintf(file, "%08x", static_cast<unsigned>(bits));
    std::fclose(file);
  }
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return file != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "signal") == 0) return Signal() ? 0 : 1;
  if (argc == 5 && std::strcmp(argv[1], "levels") == 0) {
    const int from = std::atoi(argv[3]);
    const int to = std::atoi(argv[4]);
    if (from < 0 || to > 100 || from > to) return 3;
    for (int percent = from; percent <= to; ++percent) {
      if (!WriteLevel(argv[2], LevelOfWholePercent(percent)) || !Signal()) return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: double_tool.exe signal | levels <device> <from> <to>\n");
  return 3;
}
