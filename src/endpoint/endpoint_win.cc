// The default playback device through Windows Core Audio.
//
// Each open initialises COM on the calling thread, creates a device
// enumerator, asks it for the default render endpoint in the console role,
// activates that endpoint's IAudioEndpointVolume and releases the enumerator
// and the device. Only the volume interface leaves the open; its holder
// releases it after one operation, and only then is the open's own COM
// initialisation undone: a COM object must not outlive the apartment it was
// made in, which on a thread without COM ends with that CoUninitialize.
#include <windows.h>

#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <new>

#include "core_audio/core_audio_win.h"
#include "endpoint/endpoint.h"

namespace volknob {
namespace {

// The absence that a failed call's result tells: the audio service when it
// is not running, else the device.
Absence AbsenceOf(HRESULT result) { return result == kServiceNotRunning ? Absence::NoAudioSystem : Absence::NoDevice; }

// Owns one reference to an IAudioEndpointVolume, and the COM initialisation
// that made it, if the open's succeeded. A level or mute call that fails
// (E_NOTIMPL from a stub, say, or a device gone or a service restarted since
// the open) marks the handle, which then counts as having no device, or no
// audio service when that is what the call answered; a write that the
// device itself refused (any other failure) tells so.
class CoreAudioEndpointVolume final : public EndpointVolume {
 public:
  CoreAudioEndpointVolume(IAudioEndpointVolume* volume, bool comInitialised)
      : volume_(volume), comInitialised_(comInitialised) {}

  bool GetMasterVolumeLevelScalar(float* level) override {
    float read = 0.0f;
    if (!Succeeded(volume_->GetMasterVolumeLevelScalar(&read))) return false;
    *level = read;
    return true;
  }
  void SetMasterVolumeLevelScalar(float level) override { Wrote(volume_->SetMasterVolumeLevelScalar(level, nullptr)); }
  void GetMute(int32_t* muted) override {
    BOOL value = FALSE;
    if (Succeeded(volume_->GetMute(&value))) *muted = value;
  }
  void SetMute(int32_t muted) override { Wrote(volume_->SetMute(muted, nullptr)); }
  // A device that cannot tell its steps is no failure: the caller does without.
  bool GetVolumeStepCount(uint32_t* count) override {
    UINT step = 0;
    UINT stepCount = 0;
    if (FAILED(volume_->GetVolumeStepInfo(&step, &stepCount))) return false;
    *count = stepCount;
    return true;
  }
  bool DeviceMissing() const override { return failed_; }
  Absence WhyMissing() const override { return why_; }
  void Release() override {
    volume_->Release();
    if (comInitialised_) CoUninitialize();
    delete this;
  }

 private:
  // Marks the handle when `result` is a failure.
  bool Succeeded(HRESULT result) {
    if (FAILED(result) && !failed_) {
      failed_ = true;
      why_ = AbsenceOf(result);
    }
    return SUCCEEDED(result);
  }

  // Marks the handle as Succeeded does, and a failed write of a device that
  // is still there as refused.
  void Wrote(HRESULT result) {
    const bool firstFailure = !failed_;
    if (!Succeeded(result) && firstFailure && result != kServiceNotRunning && result != kDeviceInvalidated) {
      why_ = Absence::WriteRefused;
    }
  }

  IAudioEndpointVolume* volume_;
  bool comInitialised_;
  bool failed_ = false;
  Absence why_ = Absence::NoDevice;
};

class CoreAudioEndpoint final : public Endpoint {
 public:
  EndpointVolumeHandle OpenEndpointVolume(Absence* absence) override {
    // S_OK and S_FALSE both count; RPC_E_CHANGED_MODE (a thread already in
    // the multithreaded apartment) does not, and then nothing is undone.
    const bool comInitialised = SUCCEEDED(CoInitialize(nullptr));

    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioEndpointVolume* volume = nullptr;
    // Without an enumerator Core Audio cannot be had at all.
    Absence why = Absence::NoAudioSystem;
    CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, kIidIMMDeviceEnumerator,
                     reinterpret_cast<void**>(&enumerator));
    if (enumerator != nullptr) {
      const HRESULT found = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
      if (found != S_OK) {
        why = AbsenceOf(found);
        enumerator->Release();
      } else {
        // The slot started empty, so an activation that yields nothing
        // leaves no handle, whatever it answered.
        why = AbsenceOf(device->Activate(kIidIAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr,
                                         reinterpret_cast<void**>(&volume)));
        enumerator->Release();
        device->Release();
      }
    }

    auto* wrapper = volume == nullptr ? nullptr : new (std::nothrow) CoreAudioEndpointVolume(volume, comInitialised);
    if (wrapper == nullptr) {
      if (volume != nullptr) volume->Release();
      if (comInitialised) CoUninitialize();
      return NoEndpointVolume(absence, why);
    }
    return EndpointVolumeHandle(wrapper);
  }
};

}  // namespace

Endpoint& Endpoint::System() {
  // Never destroyed: a listener or watcher thread may still use it while
  // the process exits and runs the static destructors.
  static CoreAudioEndpoint* const endpoint = new CoreAudioEndpoint();
  return *endpoint;
}

}  // namespace volknob
