// An endpoint held in memory, for unit tests: a test sets and reads the
// device's level, mute state and presence, and counts opens and releases.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "endpoint/endpoint.h"

namespace volknob {

class FakeEndpoint final : public Endpoint {
 public:
  struct Device {
    bool present = true;
    // Whether the audio system answers at an open, and whether it goes away
    // after it, so that every call fails for want of it.
    bool serverReachable = true;
    bool serverLostAfterOpen = false;
    float level = 0.5f;
    int32_t muted = 0;
    // Failed calls leave their out value untouched and the device as it
    // was, and the handle tells of them, as on Windows.
    bool readsFail = false;
    bool writesRefused = false;
    // The next that many opens give a handle that the device never
    // answers, as a stopped sound server: its reads fail, its writes go
    // nowhere, and it reports itself missing and unanswered.
    int unansweredOpens = 0;
    // Writes take effect, but their handle gives up waiting for the answer
    // and reports itself missing and unanswered, as a server that goes on
    // only after the deadline does.
    bool writesUnanswered = false;
    // How a written level is stored: as the float itself, rounded to 1 /
    // `steps` of full scale (as some Windows devices do, which then tell
    // steps + 1 as their step count), or on the sound server's volume grid.
    enum class Storage { ExactFloat, Steps, SinkVolumeGrid } storage = Storage::ExactFloat;
    int steps = 0;
    // When positive, a level read gives what the device held that many
    // writes ago (before its first write, when there were fewer), as a
    // driver whose read-back lags its writes does.
    int readLag = 0;
  };

  EndpointVolumeHandle OpenEndpointVolume(Absence* absence) override;

  Device device() const;
  void set_device(const Device& device);
  int opens() const;
  int releases() const;
  // Every call made on the endpoint and its handles, in order: "open",
  // "get-level", "set-level 0.5", "get-steps", "get-mute", "set-mute 1",
  // "release".
  std::vector<std::string> calls() const;
  // Lets a test put its own steps into the same record of calls.
  void Note(const std::string& call);

 private:
  class Volume;
  mutable std::mutex mutex_;
  Device device_;
  std::vector<float> levelsBeforeWrites_;  // since set_device, the latest last
  int opens_ = 0;
  int releases_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace volknob
