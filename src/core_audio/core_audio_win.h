// What the device directory and the device watcher share of Windows Core
// Audio: the published identifiers, an owning reference to a COM object,
// UTF-16 to UTF-8 and back, and the state of one endpoint.
#pragma once

#include <windows.h>

#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <string>

#include "records/device_state.h"

namespace volknob {

// Spelled out so that no GUID library is needed.
constexpr CLSID kClsidMMDeviceEnumerator = {
    0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
constexpr IID kIidIMMDeviceEnumerator = {0xa95664d2, 0x9614, 0x4f35, {0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6}};
constexpr IID kIidIMMEndpoint = {0x1be09788, 0x6894, 0x4089, {0x85, 0x86, 0x9a, 0x2a, 0x6c, 0x26, 0x5a, 0xc5}};
constexpr IID kIidIAudioEndpointVolume = {0x5cdf2c82, 0x841e, 0x4546, {0x97, 0x22, 0x0c, 0xf7, 0x40, 0x78, 0x22, 0x9a}};
// What Core Audio's objects answer once their audio service has restarted,
// and once their device has gone.
constexpr HRESULT kServiceNotRunning = static_cast<HRESULT>(0x88890010);  // AUDCLNT_E_SERVICE_NOT_RUNNING
constexpr HRESULT kDeviceInvalidated = static_cast<HRESULT>(0x88890004);  // AUDCLNT_E_DEVICE_INVALIDATED
constexpr IID kIidIUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr PROPERTYKEY kFriendlyNameKey = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// One reference to a COM object, released when it goes.
template <typename Interface>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(Interface* object) : object_(object) {}
  ComRef(ComRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      Reset();
      object_ = other.object_;
      other.object_ = nullptr;
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { Reset(); }

  Interface* get() const { return object_; }
  Interface* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // The slot for a call that hands out a reference; empties this one first.
  Interface** Slot() {
    Reset();
    return &object_;
  }
  void** VoidSlot() { return reinterpret_cast<void**>(Slot()); }
  // Lets go of the object without releasing it, which keeps it alive for
  // good: for one that Windows may still call.
  void Leak() { object_ = nullptr; }
  void Reset() {
    if (object_ != nullptr) object_->Release();
    object_ = nullptr;
  }

 private:
  Interface* object_ = nullptr;
};

// COM on the calling thread for as long as this lives, in the given model.
// A thread already in the other model (RPC_E_CHANGED_MODE) is used as it is,
// and nothing is undone.
class ComApartment {
 public:
  explicit ComApartment(DWORD model) : initialised_(SUCCEEDED(CoInitializeEx(nullptr, model))) {}
  ~ComApartment() {
    if (initialised_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialised_;
};

std::string Utf8FromWide(const wchar_t* text);
// False for text that cannot name an endpoint: a NUL inside, or not UTF-8.
bool WideFromUtf8(const std::string& text, std::wstring* wide);

EDataFlow FlowOf(DeviceKind kind);

// A new device enumerator; empty when Core Audio cannot be had.
ComRef<IMMDeviceEnumerator> CreateEnumerator();

// The endpoint ids of the default output and input (console role), each
// empty when there is none.
struct DefaultIds {
  std::wstring output;
  std::wstring input;
  const std::wstring& Of(DeviceKind kind) const { return kind == DeviceKind::Output ? output : input; }
};
DefaultIds ReadDefaultIds(IMMDeviceEnumerator* enumerator);

// The endpoint's id as Windows gives it; empty when it cannot be had.
std::wstring IdOf(IMMDevice* device);

bool IsActive(IMMDevice* device);

// The endpoint's id, friendly name, kind, and level and mute from its
// volume control; false when any of them cannot be read.
bool ReadEndpoint(IMMDevice* device, const DefaultIds& defaults, DeviceState* state);

// The endpoint's friendly name; false when it cannot be read.
bool ReadFriendlyName(IMMDevice* device, std::string* name);

}  // namespace volknob
