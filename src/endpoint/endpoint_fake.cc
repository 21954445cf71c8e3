/*
 * Simulates a playback device in memory, so that the logic above the endpoint can be run through
 * failures, lag and rounding. Each open hands out a handle that refers back to the fake, where the
 * device state, the record of calls and the counts live under one mutex. Handle calls read that
 * state afresh, so replacing the device also affects handles already open. Only the failure flags
 * and whether the handle gets answers belong to the handle itself. The fake must outlive its
 * handles.
 */
#include "endpoint/endpoint_fake.h"

#include <cmath>
#include <sstream>

#include "pulse/sink_volume_grid.h"

namespace volknob {

namespace {

float Stored(const FakeEndpoint::Device& device, float level) {
  switch (device.storage) {
    case FakeEndpoint::Device::Storage::ExactFloat:
      return level;
    case FakeEndpoint::Device::Storage::Steps:
      // With 4 steps, a level of 0.3 becomes round(1.2) / 4 = 0.25. `steps` must be positive here,
      // as it is the divisor.
      return std::round(level * static_cast<float>(device.steps)) / static_cast<float>(device.steps);
    case FakeEndpoint::Device::Storage::SinkVolumeGrid:
      return SinkVolumeToLevel(LevelToSinkVolume(level));
  }
  return level;
}

}  // namespace

class FakeEndpoint::Volume final : public EndpointVolume {
 public:
  Volume(FakeEndpoint& owner, bool answers) : owner_(owner), answers_(answers) {}

  bool GetMasterVolumeLevelScalar(float* level) override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    // Recorded before any failure check, so calls that fail appear in the record too.
    owner_.calls_.push_back("get-level");
    if (!answers_) return Unanswer();
    if (owner_.device_.readsFail || owner_.device_.serverLostAfterOpen) return Fail();
    const std::vector<float>& before = owner_.levelsBeforeWrites_;
    // Entry i holds the level just before write i. After 0.5 is overwritten by 0.2 and then 0.8,
    // the list is {0.5, 0.2}: a lag of 1 reads 0.2, and a lag of 3 falls back to the first entry,
    // 0.5.
    const size_t lag = static_cast<size_t>(owner_.device_.readLag);
    if (lag == 0 || before.empty()) {
      *level = owner_.device_.level;
    } else {
      *level = before[before.size() < lag ? 0 : before.size() - lag];
    }
    return true;
  }
  void SetMasterVolumeLevelScalar(float level) override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    std::ostringstream call;
    call << "set-level " << level;
    owner_.calls_.push_back(call.str());
    if (!Write()) return;
    // Must precede the assignment below, which overwrites the old level. Refused writes have
    // returned by now and so don't count towards the lag.
    owner_.levelsBeforeWrites_.push_back(owner_.device_.level);
    owner_.device_.level = Stored(owner_.device_, level);
  }
  void GetMute(int32_t* muted) override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    owner_.calls_.push_back("get-mute");
    if (!answers_) {
      Unanswer();
      return;
    }
    if (owner_.device_.readsFail || owner_.device_.serverLostAfterOpen) {
      Fail();
      return;
    }
    *muted = owner_.device_.muted;
  }
  void SetMute(int32_t muted) override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    owner_.calls_.push_back("set-mute " + std::to_string(muted));
    // Kept as passed, not reduced to 0 or 1: a mute of 2 reads back as 2.
    if (Write()) owner_.device_.muted = muted;
  }
  bool GetVolumeStepCount(uint32_t* count) override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    owner_.calls_.push_back("get-steps");
    // Both ends of the range count as levels, so 4 steps are reported as 5.
    if (owner_.device_.storage != Device::Storage::Steps) return false;
    *count = static_cast<uint32_t>(owner_.device_.steps) + 1;
    return true;
  }
  bool DeviceMissing() const override { return failed_ || unanswered_; }
  bool Unanswered() const override { return unanswered_; }
  Absence WhyMissing() const override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    // Silence takes precedence, even when the server is also marked as lost.
    if (unanswered_) return Absence::ServerSilent;
    return owner_.device_.serverLostAfterOpen ? Absence::NoAudioSystem : Absence::NoDevice;
  }
  void Release() override {
    {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      owner_.calls_.push_back("release");
      ++owner_.releases_;
    }
    // Nothing may touch a member after this.
    delete this;
  }

 private:
  // With the owner's lock held, as are the two below. A refused or failed
  // call, which the handle then tells of.
  bool Fail() {
    failed_ = true;
    return false;
  }
  // A call that the device did not answer in time.
  bool Unanswer() {
    unanswered_ = true;
    return false;
  }
  // Whether a write takes effect: one to a device that does not answer
  // goes nowhere, one that is answered late does but is reported unanswered.
  bool Write() {
    if (!answers_) return Unanswer();
    if (owner_.device_.writesRefused || owner_.device_.serverLostAfterOpen) return Fail();
    if (owner_.device_.writesUnanswered) unanswered_ = true;
    return true;
  }

  FakeEndpoint& owner_;
  // Settled at the open: a later set_device does not make a silent handle answer.
  const bool answers_;
  // Neither flag is ever cleared, so one failed call marks the handle for good, even if later
  // calls succeed.
  bool failed_ = false;
  bool unanswered_ = false;
};

EndpointVolumeHandle FakeEndpoint::OpenEndpointVolume(Absence* absence) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("open");
  // Opens that fail here are recorded but not counted, so opens() matches releases() once every
  // handle is released.
  if (!device_.serverReachable) return NoEndpointVolume(absence, Absence::NoAudioSystem);
  if (!device_.present) return NoEndpointVolume(absence, Absence::NoDevice);
  ++opens_;
  const bool answers = device_.unansweredOpens == 0;
  // Uses up one silent open; starting from 2, the third open answers again.
  if (!answers) --device_.unansweredOpens;
  return EndpointVolumeHandle(new Volume(*this, answers));
}

FakeEndpoint::Device FakeEndpoint::device() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_;
}

void FakeEndpoint::set_device(const Device& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_ = device;
  // A lagging read must not return levels of the replaced device. The counts and the record of
  // calls carry on.
  levelsBeforeWrites_.clear();
}

int FakeEndpoint::opens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}

int FakeEndpoint::releases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return releases_;
}

std::vector<std::string> FakeEndpoint::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void FakeEndpoint::Note(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

}  // namespace volknob
