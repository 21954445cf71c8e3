// What the Core Audio double and the tools that change its state from
// outside agree on: where the state files are and how their lines read,
// the event that tells the double its files changed, and how a level
// stands in a file (the float's bits, so that it reads back exactly).
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A file of the state folder; empty when VOLKNOB_DOUBLE_DIR is not set.
inline std::string StateFileIfSet(const std::string& name) {
  char dir[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("VOLKNOB_DOUBLE_DIR", dir, sizeof dir);
  if (length == 0 || length >= sizeof dir) return std::string();
  return std::string(dir, length) + "\\" + name;
}

// Calls `each(field, value)` for every line `field=value` of a state file.
template <typename Each>
void ForEachField(FILE* file, Each each) {
  char line[1024];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    const std::string text(line, std::strcspn(line, "\r\n"));
    const size_t equals = text.find('=');
    if (equals != std::string::npos) each(text.substr(0, equals), text.substr(equals + 1));
  }
}

constexpr char kChangedEventName[] = "Local\\volknob-com-double-changed";

// Tells the double to read its files again; false when the event cannot be had.
inline bool SignalChanged() {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, kChangedEventName);
  if (event == nullptr) return false;
  const bool done = SetEvent(event) != 0;
  CloseHandle(event);
  return done;
}

inline float FloatOfBits(const std::string& text) {
  const uint32_t bits = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
  float level;
  std::memcpy(&level, &bits, sizeof level);
  return level;
}

inline std::string BitsOfFloat(float level) {
  uint32_t bits;
  std::memcpy(&bits, &level, sizeof bits);
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(bits));
  return text;
}
