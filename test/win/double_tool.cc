// Changes of the Core Audio double's state made from a process of their own,
// as another program's mixer makes them:
//   double_tool.exe signal
//       tells the double that its state files changed (a test wrote them)
//   double_tool.exe levels <device> <from> <to>
//       sets the device's level to each whole percent from <from> to <to> in
//       turn, as fast as it can, telling the double after each
//   double_tool.exe restart | stop-service | start-service
//       restarts the audio service, or stops or starts it, and tells the
//       double: each counts one more in the file generation, so that every
//       object and registration made before is dead; while stopped, the
//       file service-stopped is there
//   double_tool.exe serve
//       reads one of the commands above a line from stdin (without the
//       program's name), does it and answers "ok" or "error", until stdin ends
// The state folder is VOLKNOB_DOUBLE_DIR, as for the double. Exit codes: 0
// done, 1 a file or the event could not be had, 3 a bad argument.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/level.h"
#include "double_state.h"

namespace {

// `how` is "restart", "stop-service" or "start-service".
bool Restart(const std::string& how) {
  const std::string generation = StateFileIfSet("generation");
  const std::string stopped = StateFileIfSet("service-stopped");
  if (generation.empty()) return false;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Local\\volknob-com-double");
  if (mutex == nullptr) return false;
  WaitForSingleObject(mutex, INFINITE);
  long count = 0;
  if (FILE* file = std::fopen(generation.c_str(), "rb")) {
    if (std::fscanf(file, "%ld", &count) != 1) count = 0;
    std::fclose(file);
  }
  FILE* file = std::fopen(generation.c_str(), "wb");
  if (file != nullptr) {
    std::fprintf(file, "%ld", count + 1);
    std::fclose(file);
  }
  bool done = file != nullptr;
  if (how == "stop-service") {
    FILE* flag = std::fopen(stopped.c_str(), "wb");
    done = done && flag != nullptr;
    if (flag != nullptr) std::fclose(flag);
  } else if (how == "start-service") {
    done = done && (DeleteFileA(stopped.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND);
  }
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return done && SignalChanged();
}

bool WriteLevel(const std::string& device, float level) {
  const std::string path = StateFileIfSet(device + ".level");
  if (path.empty()) return false;
  const std::string bits = BitsOfFloat(level);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Local\\volknob-com-double");
  if (mutex == nullptr) return false;
  WaitForSingleObject(mutex, INFINITE);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file != nullptr) {
    std::fputs(bits.c_str(), file);
    std::fclose(file);
  }
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return file != nullptr;
}

// 0 done, 1 failed, 3 not a command.
int Command(int argc, char** argv) {
  if (argc == 1 && std::strcmp(argv[0], "signal") == 0) return SignalChanged() ? 0 : 1;
  if (argc == 1 && (std::strcmp(argv[0], "restart") == 0 || std::strcmp(argv[0], "stop-service") == 0 ||
                    std::strcmp(argv[0], "start-service") == 0)) {
    return Restart(argv[0]) ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[0], "levels") == 0) {
    const int from = std::atoi(argv[2]);
    const int to = std::atoi(argv[3]);
    if (from < 0 || to > 100 || from > to) return 3;
    for (int percent = from; percent <= to; ++percent) {
      if (!WriteLevel(argv[1], volknob::LevelOfWholePercent(percent)) || !SignalChanged()) return 1;
    }
    return 0;
  }
  return 3;
}

void Serve() {
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    char* words[8];
    int count = 0;
    for (char* word = std::strtok(line, " \r\n"); word != nullptr && count < 8; word = std::strtok(nullptr, " \r\n")) {
      words[count++] = word;
    }
    std::puts(Command(count, words) == 0 ? "ok" : "error");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) {
    Serve();
    return 0;
  }
  const int status = Command(argc - 1, argv + 1);
  if (status == 3)
    std::fprintf(stderr,
                 "usage: double_tool.exe signal | levels <device> <from> <to> | restart | stop-service | start-service "
                 "| serve\n");
  return status;
}
