// Core Audio reads shared by the device directory and the device watcher.
// Every function works in the caller's COM apartment and releases what it
// opened before it returns.
#include "core_audio/core_audio_win.h"

#include <propidl.h>
#include <propsys.h>

namespace volknob {

std::string Utf8FromWide(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
  utf8.resize(static_cast<size_t>(size) - 1);
  return utf8;
}

bool WideFromUtf8(const std::string& text, std::wstring* wide) {
  wide->clear();
  if (text.find('\0') != std::string::npos) return false;
  if (text.empty()) return true;
  const int size =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return false;
  wide->resize(static_cast<size_t>(size));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide->data(), size);
  return true;
}

EDataFlow FlowOf(DeviceKind kind) { return kind == DeviceKind::Output ? eRender : eCapture; }

ComRef<IMMDeviceEnumerator> CreateEnumerator() {
  ComRef<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, kIidIMMDeviceEnumerator,
                              enumerator.VoidSlot()))) {
    enumerator.Reset();
  }
  return enumerator;
}

std::wstring IdOf(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || id == nullptr) return std::wstring();
  std::wstring copy(id);
  CoTaskMemFree(id);
  return copy;
}

namespace {

std::wstring DefaultIdOf(IMMDeviceEnumerator* enumerator, EDataFlow flow) {
  ComRef<IMMDevice> device;
  if (enumerator->GetDefaultAudioEndpoint(flow, eConsole, device.Slot()) != S_OK || !device) return std::wstring();
  return IdOf(device.get());
}

bool ReadKind(IMMDevice* device, DeviceKind* kind) {
  ComRef<IMMEndpoint> endpoint;
  if (FAILED(device->QueryInterface(kIidIMMEndpoint, endpoint.VoidSlot())) || !endpoint) return false;
  EDataFlow flow = eRender;
  if (FAILED(endpoint->GetDataFlow(&flow))) return false;
  *kind = flow == eCapture ? DeviceKind::Input : DeviceKind::Output;
  return true;
}

bool ReadVolume(IMMDevice* device, float* level, bool* muted) {
  ComRef<IAudioEndpointVolume> volume;
  if (FAILED(device->Activate(kIidIAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr, volume.VoidSlot())) || !volume) {
    return false;
  }
  float read = 0.0f;
  BOOL mute = FALSE;
  if (FAILED(volume->GetMasterVolumeLevelScalar(&read)) || FAILED(volume->GetMute(&mute))) return false;
  *level = read;
  *muted = mute != FALSE;
  return true;
}

}  // namespace

DefaultIds ReadDefaultIds(IMMDeviceEnumerator* enumerator) {
  return {DefaultIdOf(enumerator, eRender), DefaultIdOf(enumerator, eCapture)};
}

bool IsActive(IMMDevice* device) {
  DWORD state = 0;
  return SUCCEEDED(device->GetState(&state)) && state == DEVICE_STATE_ACTIVE;
}

bool ReadFriendlyName(IMMDevice* device, std::string* name) {
  ComRef<IPropertyStore> store;
  if (FAILED(device->OpenPropertyStore(STGM_READ, store.Slot())) || !store) return false;
  PROPVARIANT value;
  PropVariantInit(&value);
  if (FAILED(store->GetValue(kFriendlyNameKey, &value))) return false;
  const bool isText = value.vt == VT_LPWSTR;
  if (isText) *name = Utf8FromWide(value.pwszVal);
  PropVariantClear(&value);
  return isText;
}

bool ReadEndpoint(IMMDevice* device, const DefaultIds& defaults, DeviceState* state) {
  const std::wstring id = IdOf(device);
  if (id.empty()) return false;
  DeviceState read;
  if (!ReadKind(device, &read.kind) || !ReadVolume(device, &read.level, &read.muted)) return false;
  // A device without a friendly name is still listed, by its id alone.
  ReadFriendlyName(device, &read.name);
  read.id = Utf8FromWide(id.c_str());
  read.isDefault = id == defaults.Of(read.kind);
  *state = std::move(read);
  return true;
}

}  // namespace volknob
