// Every active render and capture endpoint through Windows Core Audio, and
// the choice of the default one through the audio service's policy
// configuration.
//
// Each operation follows the core module's COM rules (endpoint_win.cc): it
// initialises COM on the calling thread, creates its own enumerator, and
// releases every object it opened before that initialisation is undone, so
// no object outlives its apartment and the caller's thread is left in the
// COM state it had.
#include <utility>

#include "core_audio/core_audio_win.h"
#include "devices/device_directory.h"

namespace volknob {

// The policy configuration of the audio service, through which the system's
// own sound settings and every audio switcher pick the default endpoint. It
// is in no SDK header; this is its published layout, of which only
// SetDefaultEndpoint is called here. It has external linkage: in an unnamed
// namespace the compiler, seeing no class that implements it, takes each
// call for one of a pure virtual function.
struct DeviceShareMode;
struct IPolicyConfig : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetMixFormat(PCWSTR device, WAVEFORMATEX** format) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeviceFormat(PCWSTR device, INT fromDefault, WAVEFORMATEX** format) = 0;
  virtual HRESULT STDMETHODCALLTYPE ResetDeviceFormat(PCWSTR device) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDeviceFormat(PCWSTR device, WAVEFORMATEX* endpoint, WAVEFORMATEX* mix) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProcessingPeriod(PCWSTR device, INT fromDefault, PINT64 defaultPeriod,
                                                        PINT64 minimumPeriod) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetProcessingPeriod(PCWSTR device, PINT64 period) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetShareMode(PCWSTR device, DeviceShareMode* mode) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetShareMode(PCWSTR device, DeviceShareMode* mode) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyValue(PCWSTR device, const PROPERTYKEY& key, PROPVARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPropertyValue(PCWSTR device, const PROPERTYKEY& key, PROPVARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(PCWSTR device, ERole role) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetEndpointVisibility(PCWSTR device, INT visible) = 0;
};
constexpr CLSID kClsidPolicyConfigClient = {
    0x870af99c, 0x171d, 0x4f9e, {0xaf, 0x0d, 0xe6, 0x3d, 0xf4, 0x0c, 0x2b, 0xc9}};
constexpr IID kIidIPolicyConfig = {0xf8679f50, 0x850a, 0x41cf, {0x9c, 0x72, 0x43, 0x0f, 0x29, 0x02, 0x90, 0xc8}};

namespace {

using Status = DeviceDirectory::Status;

// A failed call's status: the audio system when its service is not running,
// else the device asked for.
Status FailureStatus(HRESULT result) {
  return result == kServiceNotRunning ? Status::Unavailable : Status::UnknownDevice;
}

// A failed write's: refused, unless the device or the service went.
Status WriteFailureStatus(HRESULT result) {
  return result == kServiceNotRunning || result == kDeviceInvalidated ? FailureStatus(result) : Status::WriteRefused;
}

// The active endpoint that `selector` names, or the default of its kind.
Status Find(IMMDeviceEnumerator* enumerator, const DeviceSelector& selector, ComRef<IMMDevice>* device) {
  if (selector.id.empty()) {
    const HRESULT found = enumerator->GetDefaultAudioEndpoint(FlowOf(selector.kind), eConsole, device->Slot());
    if (FAILED(found)) return FailureStatus(found);
    return found == S_OK && *device ? Status::Done : Status::UnknownDevice;
  }
  std::wstring id;
  if (!WideFromUtf8(selector.id, &id)) return Status::UnknownDevice;
  const HRESULT found = enumerator->GetDevice(id.c_str(), device->Slot());
  if (FAILED(found)) return FailureStatus(found);
  return *device && IsActive(device->get()) ? Status::Done : Status::UnknownDevice;
}

// Runs the write `operation` on the selected endpoint's volume control.
template <typename Operation>
Status WithVolume(const DeviceSelector& selector, Operation operation) {
  ComApartment com(COINIT_APARTMENTTHREADED);
  ComRef<IMMDeviceEnumerator> enumerator = CreateEnumerator();
  if (!enumerator) return Status::Unavailable;
  ComRef<IMMDevice> device;
  const Status found = Find(enumerator.get(), selector, &device);
  if (found != Status::Done) return found;
  ComRef<IAudioEndpointVolume> volume;
  const HRESULT activated =
      device->Activate(kIidIAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr, volume.VoidSlot());
  if (FAILED(activated)) return FailureStatus(activated);
  if (!volume) return Status::UnknownDevice;
  const HRESULT done = operation(volume.get());
  return SUCCEEDED(done) ? Status::Done : WriteFailureStatus(done);
}

class CoreAudioDirectory final : public DeviceDirectory {
 public:
  Status List(std::vector<DeviceState>* devices) override {
    ComApartment com(COINIT_APARTMENTTHREADED);
    ComRef<IMMDeviceEnumerator> enumerator = CreateEnumerator();
    if (!enumerator) return Status::Unavailable;
    const DefaultIds defaults = ReadDefaultIds(enumerator.get());
    std::vector<DeviceState> listed;
    for (const EDataFlow flow : {eRender, eCapture}) {
      ComRef<IMMDeviceCollection> collection;
      UINT count = 0;
      if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.Slot())) || !collection ||
          FAILED(collection->GetCount(&count))) {
        return Status::Unavailable;
      }
      for (UINT i = 0; i < count; ++i) {
        ComRef<IMMDevice> device;
        DeviceState state;
        // A device that went between the listing and its reading is left out.
        if (SUCCEEDED(collection->Item(i, device.Slot())) && device && ReadEndpoint(device.get(), defaults, &state)) {
          listed.push_back(std::move(state));
        }
      }
    }
    *devices = std::move(listed);
    return Status::Done;
  }

  Status Read(const DeviceSelector& selector, DeviceState* state) override {
    ComApartment com(COINIT_APARTMENTTHREADED);
    ComRef<IMMDeviceEnumerator> enumerator = CreateEnumerator();
    if (!enumerator) return Status::Unavailable;
    ComRef<IMMDevice> device;
    const Status found = Find(enumerator.get(), selector, &device);
    if (found != Status::Done) return found;
    return ReadEndpoint(device.get(), ReadDefaultIds(enumerator.get()), state) ? Status::Done : Status::UnknownDevice;
  }

  Status SetLevel(const DeviceSelector& selector, float level) override {
    return WithVolume(
        selector, [level](IAudioEndpointVolume* volume) { return volume->SetMasterVolumeLevelScalar(level, nullptr); });
  }

  Status SetMute(const DeviceSelector& selector, bool muted) override {
    return WithVolume(selector, [muted](IAudioEndpointVolume* volume) { return volume->SetMute(muted, nullptr); });
  }

  // The device becomes the default for each role a program may ask for,
  // as the system's sound settings make it.
  Status SetDefault(const std::string& id) override {
    ComApartment com(COINIT_APARTMENTTHREADED);
    ComRef<IMMDeviceEnumerator> enumerator = CreateEnumerator();
    if (!enumerator) return Status::Unavailable;
    ComRef<IMMDevice> device;
    const Status found = Find(enumerator.get(), {id, DeviceKind::Output}, &device);
    if (found != Status::Done) return found;
    const std::wstring endpoint = IdOf(device.get());
    if (endpoint.empty()) return Status::UnknownDevice;
    ComRef<IPolicyConfig> policy;
    if (FAILED(CoCreateInstance(kClsidPolicyConfigClient, nullptr, CLSCTX_ALL, kIidIPolicyConfig, policy.VoidSlot())) ||
        !policy) {
      return Status::Unavailable;
    }
    for (const ERole role : {eConsole, eMultimedia, eCommunications}) {
      const HRESULT set = policy->SetDefaultEndpoint(endpoint.c_str(), role);
      if (FAILED(set)) return FailureStatus(set);
    }
    return Status::Done;
  }

  // SetMasterVolumeLevelScalar takes 0.0 to 1.0.
  int32_t HighestPercent() const override { return 100; }
};

}  // namespace

DeviceDirectory& DeviceDirectory::System() {
  static CoreAudioDirectory directory;
  return directory;
}

}  // namespace volknob
