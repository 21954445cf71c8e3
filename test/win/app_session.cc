// An application's audio session in the Core Audio double, started and
// ended from a process of its own, as a program that plays sound makes one:
//   app_session.exe <device-key> <endpoint-id> <app> <display-name|-> <active|inactive> [system]
// adds the session session.<pid> to the double's state (VOLKNOB_DOUBLE_DIR)
// with this process's pid, on the device, at level 1.0 and unmuted, its
// identifier "<endpoint-id>|\Device\HarddiskVolume1\Apps\<app>.exe%b{GUID_NULL}"
// (the same for every session of the app on the device) and its instance
// identifier that and "|1%b<pid>"; "-" leaves the display name empty and
// "system" makes it the system-sounds session. It tells the double, prints
// "ready <pid>" and then reads commands a line each from stdin, answering
// "ok" or "error":
//   volume <percent>       the session's level, as another program's mixer sets it
//   mute <0|1>
//   state <active|inactive>
//   name <text>            the display name ("-": none)
//   icon <path>            the icon path ("-": none)
//   disconnect <reason>    ends the session with that AudioSessionDisconnectReason
//   end                    ends it (expired) and exits
// When stdin ends the session expires too. Exit codes: 0 done, 1 the state
// could not be written, 3 a bad argument.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/level.h"
#include "double_state.h"

namespace {

// The session's fields in the order of its file; changed under the double's
// state lock, each change a whole rewrite of the file.
class Session {
 public:
  explicit Session(std::string path) : path_(std::move(path)) {}

  void Set(const std::string& field, const std::string& value) {
    for (auto& entry : fields_) {
      if (entry.first == field) {
        entry.second = value;
        return;
      }
    }
    fields_.emplace_back(field, value);
  }

  // Writes the file under the double's lock, keeping the fields that the
  // double itself writes (level, mute and the writer's context) as they are
  // there now, unless this change sets them.
  bool Write(const std::vector<std::string>& own) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Local\\volknob-com-double");
    if (mutex == nullptr) return false;
    WaitForSingleObject(mutex, INFINITE);
    if (FILE* file = std::fopen(path_.c_str(), "rb")) {
      ForEachField(file, [&](const std::string& field, const std::string& value) {
        if ((field == "level" || field == "mute" || field == "context") &&
            std::find(own.begin(), own.end(), field) == own.end()) {
          Set(field, value);
        }
      });
      std::fclose(file);
    }
    FILE* file = std::fopen(path_.c_str(), "wb");
    if (file != nullptr) {
      for (const auto& [field, value] : fields_) std::fprintf(file, "%s=%s\n", field.c_str(), value.c_str());
      std::fclose(file);
    }
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return file != nullptr && SignalChanged();
  }

 private:
  const std::string path_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// 0 done, 1 failed, 3 not a command; `*end` once the session has ended.
int Command(Session& session, int argc, char** argv, bool* end) {
  if (argc == 1 && std::strcmp(argv[0], "end") == 0) {
    *end = true;
    session.Set("state", "expired");
    return session.Write({}) ? 0 : 1;
  }
  if (argc != 2) return 3;
  const std::string what = argv[0];
  const std::string value = argv[1];
  if (what == "volume") {
    const int percent = std::atoi(argv[1]);
    if (percent < 0 || percent > 100) return 3;
    session.Set("level", BitsOfFloat(volknob::LevelOfWholePercent(percent)));
    session.Set("context", "{00000000-0000-0000-0000-000000000000}");
    return session.Write({"level", "context"}) ? 0 : 1;
  }
  if (what == "mute" && (value == "0" || value == "1")) {
    session.Set("mute", value);
    session.Set("context", "{00000000-0000-0000-0000-000000000000}");
    return session.Write({"mute", "context"}) ? 0 : 1;
  }
  if (what == "state" && (value == "active" || value == "inactive")) {
    session.Set("state", value);
    return session.Write({}) ? 0 : 1;
  }
  if (what == "name" || what == "icon") {
    session.Set(what, value == "-" ? std::string() : value);
    return session.Write({}) ? 0 : 1;
  }
  if (what == "disconnect") {
    *end = true;
    session.Set("disconnect", std::to_string(std::atoi(argv[1])));
    session.Set("state", "expired");
    return session.Write({}) ? 0 : 1;
  }
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7 || (std::strcmp(argv[5], "active") != 0 && std::strcmp(argv[5], "inactive") != 0) ||
      (argc == 7 && std::strcmp(argv[6], "system") != 0)) {
    std::fprintf(stderr,
                 "usage: app_session.exe <device-key> <endpoint-id> <app> <display-name|-> <active|inactive> "
                 "[system]\n");
    return 3;
  }
  const DWORD pid = GetCurrentProcessId();
  const std::string path = StateFileIfSet("session." + std::to_string(pid));
  if (path.empty()) return 1;
  const bool system = argc == 7;
  const std::string identifier =
      std::string(argv[2]) + "|" +
      (system ? std::string("#") : std::string("\\Device\\HarddiskVolume1\\Apps\\") + argv[3] + ".exe") +
      "%b{00000000-0000-0000-0000-000000000000}";
  Session session(path);
  session.Set("device", argv[1]);
  // The system-sounds session belongs to no one process.
  session.Set("pid", system ? "0" : std::to_string(pid));
  session.Set("name", std::strcmp(argv[4], "-") == 0 ? std::string() : std::string(argv[4]));
  session.Set("icon", "");
  session.Set("state", argv[5]);
  session.Set("level", BitsOfFloat(1.0f));
  session.Set("mute", "0");
  session.Set("group", "{00000000-0000-0000-0000-000000000000}");
  session.Set("identifier", identifier);
  session.Set("instance", identifier + "|1%b" + std::to_string(pid));
  session.Set("system", system ? "1" : "0");
  session.Set("context", "{00000000-0000-0000-0000-000000000000}");
  if (!session.Write({"level", "mute", "context"})) return 1;
  std::printf("ready %lu\n", static_cast<unsigned long>(pid));
  std::fflush(stdout);
  bool end = false;
  char line[512];
  while (!end && std::fgets(line, sizeof line, stdin) != nullptr) {
    char* words[4];
    int count = 0;
    // A name or an icon path is the rest of the line, spaces and all.
    if (std::strncmp(line, "name ", 5) == 0 || std::strncmp(line, "icon ", 5) == 0) {
      line[4] = '\0';
      line[5 + std::strcspn(line + 5, "\r\n")] = '\0';
      words[count++] = line;
      words[count++] = line + 5;
    }
    for (char* word = count == 0 ? std::strtok(line, " \r\n") : nullptr; word != nullptr && count < 4;
         word = std::strtok(nullptr, " \r\n")) {
      words[count++] = word;
    }
    std::puts(Command(session, count, words, &end) == 0 ? "ok" : "error");
    std::fflush(stdout);
  }
  if (!end) {
    session.Set("state", "expired");
    if (!session.Write({})) return 1;
  }
  return 0;
}
