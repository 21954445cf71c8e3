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

#include "endpoint/endpoint.h"

namespace volknob {
namespace {

// The published identifiers, spelled out so that no GUID library is needed.
constexpr CLSID kClsidMMDeviceEnumerator = {
    0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
constexpr IID kIidIMMDeviceEnumerator = {0xa95664d2, 0x9614, 0x4f35, {0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6}};
constexpr IID kIidIAudioEndpointVolume = {0x5cdf2c82, 0x841e, 0x4546, {0x97, 0x22, 0x0c, 0xf7, 0x40, 0x78, 0x22, 0x9a}};

// Owns one reference to an IAudioEndpointVolume, and the COM initialisation
// that made it, if the open's succeeded. A level or mute call that fails
// (E_NOTIMPL from a stub, say, or a device gone or a service restarted since
// the open) marks the handle, which then counts as having no device.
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
  void SetMasterVolumeLevelScalar(float level) override {
    Succeeded(volume_->SetMasterVolumeLevelScalar(level, nullptr));
  }
  void GetMute(int32_t* muted) override {
    BOOL value = FALSE;
    if (Succeeded(volume_->GetMute(&value))) *muted = value;
  }
  void SetMute(int32_t muted) override { Succeeded(volume_->SetMute(muted, nullptr)); }
  // A device that cannot tell its steps is no failure: the caller does without.
  bool GetVolumeStepCount(uint32_t* count) override {
    UINT step = 0;
    UINT stepCount = 0;
    if (FAILED(volume_->GetVolumeStepInfo(&step, &stepCount))) return false;
    *count = stepCount;
    return true;
  }
  bool DeviceMissing() const override { return failed_; }
  void Release() override {
    volume_->Release();
    if (comInitialised_) CoUninitialize();
    delete this;
  }

 private:
  // Marks the handle when `result` is a failure.
  bool Succeeded(HRESULT result) {
    if (FAILED(result)) failed_ = true;
    return SUCCEEDED(result);
  }

  IAudioEndpointVolume* volume_;
  bool comInitialised_;
  bool failed_ = false;
};

class CoreAudioEndpoint final : public Endpoint {
 public:
  EndpointVolumeHandle OpenEndpointVolume() override {
    // S_OK and S_FALSE both count; RPC_E_CHANGED_MODE (a thread already in
    // the multithreaded apartment) does not, and then nothing is undone.
    const bool comInitialised = SUCCEEDED(CoInitialize(nullptr));

    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioEndpointVolume* volume = nullptr;
    CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, kIidIMMDeviceEnumerator,
                     reinterpret_cast<void**>(&enumerator));
    if (enumerator != nullptr) {
      if (enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device) != S_OK) {
        enumerator->Release();
      } else {
        // The result code is not examined: the slot started empty, so an
        // activation that yields nothing leaves no handle.
        device->Activate(kIidIAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr, reinterpret_cast<void**>(&volume));
        enumerator->Release();
        device->Release();
      }
    }

    auto* wrapper = volume == nullptr ? nullptr : new (std::nothrow) CoreAudioEndpointVolume(volume, comInitialised);
    if (wrapper == nullptr) {
      if (volume != nullptr) volume->Release();
      if (comInitialised) CoUninitialize();
      return EndpointVolumeHandle();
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
