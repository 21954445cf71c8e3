#include "endpoint/endpoint_fake.h"

#include <cmath>
#include <sstream>

#include "endpoint/sink_volume_grid.h"

namespace volknob {

namespace {

float Stored(const FakeEndpoint::Device& device, float level) {
  switch (device.storage) {
    case FakeEndpoint::Device::Storage::ExactFloat:
      return level;
    case FakeEndpoint::Device::Storage::Steps:
      return std::round(level * static_cast<float>(device.steps)) / static_cast<float>(device.steps);
    case FakeEndpoint::Device::Storage::SinkVolumeGrid:
      return SinkVolumeToLevel(LevelToSinkVolume(level));
  }
  return level;
}

}  // namespace

class FakeEndpoint::Volume final : public EndpointVolume {
 public:
  explicit Volume(FakeEndpoint& owner) : owner_(owner) {}

  bool GetMasterVolumeLevelScalar(float* level) override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    owner_.calls_.push_back("get-level");
    if (owner_.device_.readsFail || owner_.device_.serverLostAfterOpen) return Fail();
    const std::vector<float>& before = owner_.levelsBeforeWrites_;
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
    if (owner_.device_.writesRefused || owner_.device_.serverLostAfterOpen) {
      Fail();
      return;
    }
    owner_.levelsBeforeWrites_.push_back(owner_.device_.level);
    owner_.device_.level = Stored(owner_.device_, level);
  }
  void GetMute(int32_t* muted) override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    owner_.calls_.push_back("get-mute");
    if (owner_.device_.readsFail || owner_.device_.serverLostAfterOpen) {
      Fail();
      return;
    }
    *muted = owner_.device_.muted;
  }
  void SetMute(int32_t muted) override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    owner_.calls_.push_back("set-mute " + std::to_string(muted));
    if (owner_.device_.writesRefused || owner_.device_.serverLostAfterOpen) {
      Fail();
      return;
    }
    owner_.device_.muted = muted;
  }
  bool GetVolumeStepCount(uint32_t* count) override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    owner_.calls_.push_back("get-steps");
    if (owner_.device_.storage != Device::Storage::Steps) return false;
    *count = static_cast<uint32_t>(owner_.device_.steps) + 1;
    return true;
  }
  bool DeviceMissing() const override { return failed_; }
  Absence WhyMissing() const override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    return owner_.device_.serverLostAfterOpen ? Absence::NoAudioSystem : Absence::NoDevice;
  }
  void Release() override {
    {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      owner_.calls_.push_back("release");
      ++owner_.releases_;
    }
    delete this;
  }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }

  FakeEndpoint& owner_;
  bool failed_ = false;
};

EndpointVolumeHandle FakeEndpoint::OpenEndpointVolume(Absence* absence) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("open");
  if (!device_.serverReachable) return NoEndpointVolume(absence, Absence::NoAudioSystem);
  if (!device_.present) return NoEndpointVolume(absence, Absence::NoDevice);
  ++opens_;
  return EndpointVolumeHandle(new Volume(*this));
}

FakeEndpoint::Device FakeEndpoint::device() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_;
}

void FakeEndpoint::set_device(const Device& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_ = device;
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
