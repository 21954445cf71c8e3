// The records of the fake audio server (test/fake/server.js): a device as
// ID,KIND,DEFAULT,HEX,MUTED,NAME with the id and the name URI-encoded, the
// words that select one in a request, and an application's stream as
// KEY,SINK,PID,HEX,MUTED,CORKED,NAME,EXECUTABLE,ICON.
#pragma once

#include <string>
#include <vector>

#include "apps/app_streams.h"
#include "devices/device_directory.h"

namespace volknob {

// Any thread. False when `text` is not a device record.
bool ParseDeviceRecord(const std::string& text, DeviceState* device);
// Any thread. False when `text` is not a stream record. The application's
// name is its identity.
bool ParseStreamRecord(const std::string& text, AppStream* stream);
// Any thread. The words of a line, split at spaces.
std::vector<std::string> SplitWords(const std::string& line);
// Any thread. The request word for `device`: its id URI-encoded, or
// @output / @input.
std::string SelectorWord(const DeviceSelector& device);
// Any thread. A level as the bits of the float in 8 hex digits.
std::string HexFromLevel(float level);

}  // namespace volknob
