// src/records holds the records that the backend clients fill and the APIs
// read, so that neither needs the other's headers.
//
// How an application's stream is described on every floor: the record that
// the backend clients fill (Linux: a sink input; Windows: an audio session)
// and the applications' grouping reads.
#pragma once

#include <cstdint>
#include <string>

namespace volknob {

// One stream as the platform describes it.
struct AppStream {
  std::string key;     // the platform's handle of the stream, unique among the live ones
  std::string appKey;  // the application's identity, the same for all its streams
  std::string device;  // the output device's id
  std::string name;
  uint32_t pid = 0;  // 0 where unknown
  std::string executable;
  std::string icon;
  float level = 0.0f;
  bool muted = false;
  bool active = false;
};

}  // namespace volknob
