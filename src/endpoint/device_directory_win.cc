// Every active render and capture endpoint through Windows Core Audio.
//
// Each operation follows the core module's COM rules (endpoint_win.cc): it
// initialises COM on the calling thread, creates its own enumerator, and
// releases every object it opened before that initialisation is undone, so
// no object outlives its apartment and the caller's thread is left in the
// COM state it had.
#include <utility>

#include "endpoint/core_audio_win.h"
#include "endpoint/device_directory.h"

namespace volknob {
namespace {

using Status = DeviceDirectory::Status;

// A failed call's status: the audio system when its service is not running,
// else the device asked for.
Status FailureStatus(HRESULT result) {
  return result == kServiceNotRunning ? Status::Unavailable : Status::UnknownDevice;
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

// Runs `operation` on the selected endpoint's volume control.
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
  return SUCCEEDED(done) ? Status::Done : FailureStatus(done);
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
};

}  // namespace

DeviceDirectory& DeviceDirectory::System() {
  static CoreAudioDirectory directory;
  return directory;
}

}  // namespace volknob
