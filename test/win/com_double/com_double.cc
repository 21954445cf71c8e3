// An in-process COM server that stands in for Core Audio's device enumerator
// (CLSID_MMDeviceEnumerator) in the Wine test prefix, where the real
// endpoint volume is a stub that neither keeps a level nor reaches a device,
// and for the audio service's policy configuration (CLSID_PolicyConfigClient,
// IPolicyConfig), which makes a device the default.
//
// It has three render devices, "speakers", "headphones" and "usb-headset",
// and two capture devices, "microphone" and "line-in"; usb-headset and
// line-in are not installed until their state files say so. Each has an
// endpoint id of the Windows form and a friendly name, two of them not ASCII.
// The state lives in files of the folder named by VOLKNOB_DOUBLE_DIR, so
// that a test can set and read it from any process:
//   default-device     the key of the default render device (speakers when absent)
//   default-input      the key of the default capture device (microphone when absent)
//   multimedia-device, communications-device, multimedia-input,
//   communications-input
//                      the key that IPolicyConfig::SetDefaultEndpoint last
//                      made the default for that role and flow; no call reads
//                      them: the console role's default-device and
//                      default-input stand for every role
//   <device>.level     the device's master level: the float's bits as 8 hex digits
//   <device>.mute      the device's mute flag as written, a decimal integer
//   <device>.state     its DEVICE_STATE_* value, or 0 for a device that is not
//                      installed (active when absent; usb-headset, line-in: 0)
//   <device>.name      its friendly name in UTF-8, instead of the built-in one
//   grid               when present, a number of steps N: the devices store
//                      every level written as a whole number of 1/N of full
//                      scale, rounded down, as real endpoints with 255 or
//                      32 hardware steps do (0.1 is kept as 25/255), and
//                      GetVolumeStepInfo tells N + 1 steps; without a grid
//                      the levels are kept exactly and it tells none
//   read-lag           when present, a level read gives the level as it was
//                      before the device's last write, as a driver whose
//                      read-back lags its writes does; each write keeps the
//                      level it replaces in <device>.before-write
//   writes-refused     when present, SetMasterVolumeLevelScalar and SetMute
//                      answer E_NOTIMPL and change nothing, as Wine's own
//                      endpoint does
//   reads-fail         when present, GetMasterVolumeLevelScalar and GetMute
//                      answer E_FAIL and give nothing
//   session-writes-refused  when present, every session's SetMasterVolume
//                      and SetMute answer E_ACCESSDENIED and change nothing
//   no-default-device  when present, GetDefaultAudioEndpoint answers E_NOTFOUND
//   activate-fails     when present, IMMDevice::Activate yields no interface
//   after-activate     once, right after an Activate hands out a volume
//                      control: "vanish" uninstalls its device (state 0),
//                      "restart" restarts the audio service; then it is gone
//   generation         the audio service's restarts so far (0 when absent):
//                      an object or registration made before the last one is
//                      dead, its calls fail with AUDCLNT_E_SERVICE_NOT_RUNNING
//                      and its callbacks are no longer called
//   service-stopped    when present, the service is down: every call fails
//                      with AUDCLNT_E_SERVICE_NOT_RUNNING; stopping and
//                      starting each count as a restart
//   unregister-fails   when present, UnregisterEndpointNotificationCallback
//                      fails (E_FAIL) and the registration stays in place
//   register-hangs     while present (up to a minute),
//                      RegisterEndpointNotificationCallback does not return
//   client-calls       calls of IMMNotificationClient methods made so far
//   live-enumerator, live-device, live-volume, live-collection, live-store,
//   live-policy
//                      objects of each kind that are alive right now
//   live-client, live-volume-callback
//                      notification registrations in place right now
//   created-enumerator enumerators created so far
//   released-calls     calls made on an object after its last Release
//   count-calls        when present, the double also keeps these counts:
//   created-<kind>     objects of each kind created so far (kinds: enumerator,
//                      device, volume, collection, store, policy)
//   references-given-<kind>, references-returned-<kind>
//                      references to objects of the kind handed out (creation,
//                      AddRef, QueryInterface) and given back (Release)
//   call-<kind>.<method>@<caller>
//                      calls of each method of the kinds above, of the class
//                      factory (kind factory) and of the DLL's entry points
//                      (kind server), by the module the call came from: its
//                      file's base name in lower case without the extension,
//                      such as volknob.napi or combase
//   session.<key>      one audio session (test/win/app_session.exe writes
//                      them), a line "field=value" each: device (its key),
//                      pid, name (the display name, UTF-8), icon, state
//                      (inactive, active or expired), level (the float's
//                      bits as 8 hex digits), mute, group (the grouping
//                      GUID), identifier and instance (the session and
//                      session instance identifiers), system (1: the
//                      system-sounds session), disconnect (the
//                      AudioSessionDisconnectReason it was ended with, when
//                      it was) and context (the event context of the last
//                      write). A session with a disconnect, or whose
//                      process has ended, is expired.
//   live-session-manager, live-session-enumerator, live-session
//                      session objects alive right now (a session control
//                      also answers for its ISimpleAudioVolume)
//   live-session-notification, live-session-events
//                      session registrations in place right now
// A render device's Activate gives an IAudioSessionManager2 too. Its
// enumerator is a snapshot of the device's sessions, expired ones included;
// the controls read the files at each call, and one whose session or
// device went answers AUDCLNT_E_DEVICE_INVALIDATED. RegisterSessionNotification
// from a single-threaded apartment is refused with RPC_E_WRONG_THREAD (the
// documentation asks for the multithreaded one; the double makes the
// mistake visible), and a registered notification hears of new sessions
// only once its manager has listed them (GetSessionEnumerator), as
// documented. The double takes a reference to each session registration.
// The double reads count-calls once per CoCreateInstance, when the class
// object is asked for; the objects made from then on through that
// enumerator count or not by that reading. Counting makes each call cost a
// file write.
// A missing counter or value file reads as its default (0; level 0.5). A
// volume object acts on the device it was activated from.
//
// Notifications: whoever changes the files signals the named event
// Local\volknob-com-double-changed (test/win/double_tool.exe does, and so do
// the double's own SetMasterVolumeLevelScalar and SetMute). While a process
// has a registration, a thread of the double waits on that event, reads the
// files again and calls the registered callbacks for what differs from the
// last reading: OnNotify, OnDefaultDeviceChanged (console and multimedia
// roles), OnDeviceAdded / OnDeviceRemoved (installed or not),
// OnDeviceStateChanged and OnPropertyValueChanged (friendly name); for the
// sessions, OnSessionCreated, and to each session's IAudioSessionEvents
// OnSimpleVolumeChanged, OnDisplayNameChanged, OnIconPathChanged,
// OnStateChanged and OnSessionDisconnected (with the file's reason; device
// removal when the session's device stops being active; server shutdown
// when the service stops or restarts, after which the registration is gone). The event
// resets when one waiter wakes, so one watching process at a time hears it.
// As Windows does, the double takes no reference to a notification client:
// a client freed while registered is called all the same. Unregistering
// waits for a call in progress, so a client may go once that returns.
//
// The double is strict where the module's calls are fixed: the wrong data
// flow or role, class context or activation parameters fail the call, so a
// deviation shows up as a missing device or a level that did not change.
// Every method the module has no use for is E_NOTIMPL. SetDefaultEndpoint
// writes the role's file of the device's flow and signals the change, as a
// mixer's change is signalled.
#include <windows.h>

#include <audioclient.h>
#include <audiopolicy.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include <propsys.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "double_state.h"

namespace {

constexpr CLSID kClsidMMDeviceEnumerator = {
    0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
constexpr IID kIidIMMDeviceEnumerator = {0xa95664d2, 0x9614, 0x4f35, {0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6}};
constexpr IID kIidIMMDevice = {0xd666063f, 0x1587, 0x4e43, {0x81, 0xf1, 0xb9, 0x48, 0xe8, 0x07, 0x36, 0x3f}};
constexpr IID kIidIMMEndpoint = {0x1be09788, 0x6894, 0x4089, {0x85, 0x86, 0x9a, 0x2a, 0x6c, 0x26, 0x5a, 0xc5}};
constexpr IID kIidIMMDeviceCollection = {0x0bd7a1be, 0x7a1a, 0x44db, {0x83, 0x97, 0xcc, 0x53, 0x92, 0x38, 0x7b, 0x5e}};
constexpr IID kIidIPropertyStore = {0x886d8eeb, 0x8cf2, 0x4446, {0x8d, 0x02, 0xcd, 0xba, 0x1d, 0xbd, 0xcf, 0x99}};
constexpr IID kIidIAudioEndpointVolume = {0x5cdf2c82, 0x841e, 0x4546, {0x97, 0x22, 0x0c, 0xf7, 0x40, 0x78, 0x22, 0x9a}};
constexpr IID kIidIAudioSessionManager = {0xbfa971f1, 0x4d5e, 0x40bb, {0x93, 0x5e, 0x96, 0x70, 0x39, 0xbf, 0xbe, 0xe4}};
constexpr IID kIidIAudioSessionManager2 = {
    0x77aa99a0, 0x1bd6, 0x484f, {0x8b, 0xc7, 0x2c, 0x65, 0x4c, 0x9a, 0x9b, 0x6f}};
constexpr IID kIidIAudioSessionEnumerator = {
    0xe2f5bb11, 0x0570, 0x40ca, {0xac, 0xdd, 0x3a, 0xa0, 0x12, 0x77, 0xde, 0xe8}};
constexpr IID kIidIAudioSessionControl = {0xf4b1a599, 0x7266, 0x4319, {0xa8, 0xca, 0xe7, 0x0a, 0xcb, 0x11, 0xe8, 0xcd}};
constexpr IID kIidIAudioSessionControl2 = {
    0xbfb7ff88, 0x7239, 0x4fc9, {0x8f, 0xa2, 0x07, 0xc9, 0x50, 0xbe, 0x9c, 0x6d}};
constexpr IID kIidISimpleAudioVolume = {0x87ce5498, 0x68d6, 0x44e5, {0x92, 0x15, 0x6d, 0xa4, 0x7e, 0xf8, 0x83, 0xd8}};
constexpr IID kIidIUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidIClassFactory = {0x00000001, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr PROPERTYKEY kFriendlyNameKey = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);        // 0x80070490
constexpr HRESULT kDeviceInvalidated = static_cast<HRESULT>(0x88890004);  // AUDCLNT_E_DEVICE_INVALIDATED
constexpr HRESULT kServiceNotRunning = static_cast<HRESULT>(0x88890010);  // AUDCLNT_E_SERVICE_NOT_RUNNING

// The policy configuration as the audio service publishes it; the double
// answers SetDefaultEndpoint alone.
constexpr CLSID kClsidPolicyConfigClient = {
    0x870af99c, 0x171d, 0x4f9e, {0xaf, 0x0d, 0xe6, 0x3d, 0xf4, 0x0c, 0x2b, 0xc9}};
constexpr IID kIidIPolicyConfig = {0xf8679f50, 0x850a, 0x41cf, {0x9c, 0x72, 0x43, 0x0f, 0x29, 0x02, 0x90, 0xc8}};
struct DeviceShareMode;
struct IPolicyConfig : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetMixFormat(PCWSTR, WAVEFORMATEX**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeviceFormat(PCWSTR, INT, WAVEFORMATEX**) = 0;
  virtual HRESULT STDMETHODCALLTYPE ResetDeviceFormat(PCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDeviceFormat(PCWSTR, WAVEFORMATEX*, WAVEFORMATEX*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProcessingPeriod(PCWSTR, INT, PINT64, PINT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetProcessingPeriod(PCWSTR, PINT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetShareMode(PCWSTR, DeviceShareMode*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetShareMode(PCWSTR, DeviceShareMode*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyValue(PCWSTR, const PROPERTYKEY&, PROPVARIANT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPropertyValue(PCWSTR, const PROPERTYKEY&, PROPVARIANT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(PCWSTR, ERole) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetEndpointVisibility(PCWSTR, INT) = 0;
};

// ---- the devices ----------------------------------------------------------

struct DeviceInfo {
  const char* key;  // the prefix of its state files
  const wchar_t* id;
  EDataFlow flow;
  const wchar_t* name;
  DWORD initialState;  // when no state file says otherwise; 0: not installed
};

const DeviceInfo kDevices[] = {
    {"speakers", L"{0.0.0.00000000}.{6c1a3f52-0c4e-4d6b-9a11-5e2b7d0c0001}", eRender, L"Lautsprecher",
     DEVICE_STATE_ACTIVE},
    {"headphones", L"{0.0.0.00000000}.{6c1a3f52-0c4e-4d6b-9a11-5e2b7d0c0002}", eRender, L"Kopfh\u00f6rer",
     DEVICE_STATE_ACTIVE},
    {"microphone", L"{0.0.1.00000000}.{6c1a3f52-0c4e-4d6b-9a11-5e2b7d0c0003}", eCapture, L"Mikrofon-\u00dc",
     DEVICE_STATE_ACTIVE},
    {"usb-headset", L"{0.0.0.00000000}.{6c1a3f52-0c4e-4d6b-9a11-5e2b7d0c0004}", eRender, L"USB-Headset", 0},
    {"line-in", L"{0.0.1.00000000}.{6c1a3f52-0c4e-4d6b-9a11-5e2b7d0c0005}", eCapture, L"Line-In", 0},
};

const DeviceInfo* DeviceByKey(const std::string& key) {
  for (const DeviceInfo& device : kDevices) {
    if (key == device.key) return &device;
  }
  return nullptr;
}

const DeviceInfo* DeviceById(const wchar_t* id) {
  for (const DeviceInfo& device : kDevices) {
    if (id != nullptr && std::wcscmp(id, device.id) == 0) return &device;
  }
  return nullptr;
}

// ---- state files ----------------------------------------------------------

// Without VOLKNOB_DOUBLE_DIR, the working folder.
std::string StatePath(const std::string& name) {
  const std::string path = StateFileIfSet(name);
  return path.empty() ? ".\\" + name : path;
}

bool Exists(const char* name) { return GetFileAttributesA(StatePath(name).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool ReadText(const std::string& name, char* buffer, size_t size) {
  FILE* file = std::fopen(StatePath(name).c_str(), "rb");
  if (file == nullptr) return false;
  const size_t n = std::fread(buffer, 1, size - 1, file);
  std::fclose(file);
  buffer[n] = '\0';
  return n > 0;
}

void WriteText(const std::string& name, const char* text) {
  const std::string path = StatePath(name);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fputs(text, file);
  std::fclose(file);
}

// Every read-modify-write of the files, from any thread of any process of
// the prefix, goes under this one named mutex.
class StateLock {
 public:
  StateLock() : mutex_(CreateMutexA(nullptr, FALSE, "Local\\volknob-com-double")) {
    if (mutex_ != nullptr) WaitForSingleObject(mutex_, INFINITE);
  }
  ~StateLock() {
    if (mutex_ != nullptr) {
      ReleaseMutex(mutex_);
      CloseHandle(mutex_);
    }
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  HANDLE mutex_;
};

long ReadCount(const std::string& name, long absent = 0) {
  char text[32];
  return ReadText(name, text, sizeof text) ? std::strtol(text, nullptr, 10) : absent;
}

void AddToCount(const std::string& name, long delta) {
  StateLock lock;
  char text[32];
  std::snprintf(text, sizeof text, "%ld", ReadCount(name) + delta);
  WriteText(name, text);
}

float ReadLevel(const std::string& device) {
  char text[32];
  if (!ReadText(device + ".level", text, sizeof text)) return 0.5f;
  return FloatOfBits(text);
}

// `level` as the devices store it: on the grid when one is set. The small
// allowance keeps a level already on the grid where it is, although k/N in
// single precision may be a hair below it.
float OnGrid(float level) {
  const long steps = ReadCount("grid");
  if (steps <= 0) return level;
  return static_cast<float>(std::floor(static_cast<double>(level) * steps + 1e-3) / steps);
}

void WriteLevel(const std::string& device, float level) {
  const std::string text = BitsOfFloat(level);
  StateLock lock;
  WriteText(device + ".level", text.c_str());
}

// A write of the device's level through its volume object: on the grid, and
// with read-lag on, the level it replaces kept for the reads.
void WriteLevelAsWritten(const std::string& device, float level) {
  StateLock lock;
  if (Exists("read-lag")) {
    char text[32];
    if (ReadText(device + ".level", text, sizeof text)) WriteText(device + ".before-write", text);
  }
  WriteLevel(device, OnGrid(level));
}

// A read of the level through the device's volume object.
float ReadLevelAsRead(const std::string& device) {
  StateLock lock;
  if (Exists("read-lag")) {
    char text[32];
    if (ReadText(device + ".before-write", text, sizeof text)) return FloatOfBits(text);
  }
  return ReadLevel(device);
}

DWORD ReadState(const DeviceInfo& device) {
  return static_cast<DWORD>(ReadCount(std::string(device.key) + ".state", static_cast<long>(device.initialState)));
}

std::wstring ReadName(const DeviceInfo& device) {
  char text[256];
  if (!ReadText(std::string(device.key) + ".name", text, sizeof text)) return device.name;
  wchar_t wide[256];
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 256);
  return length > 0 ? std::wstring(wide) : std::wstring(device.name);
}

// The default device of a flow: the one its file names (speakers or
// microphone when absent); null when that device is not active, or when the
// file names one the double does not have.
const DeviceInfo* DefaultDevice(EDataFlow flow) {
  if (flow == eRender && Exists("no-default-device")) return nullptr;
  char text[32];
  const char* file = flow == eRender ? "default-device" : "default-input";
  const std::string key = ReadText(file, text, sizeof text) ? std::string(text, std::strcspn(text, "\r\n"))
                                                            : std::string(flow == eRender ? "speakers" : "microphone");
  const DeviceInfo* device = DeviceByKey(key);
  if (device == nullptr || device->flow != flow || ReadState(*device) != DEVICE_STATE_ACTIVE) return nullptr;
  return device;
}

wchar_t* CoTaskString(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return copy;
}

// ---- the audio service ----------------------------------------------------

struct ServiceState {
  long generation;
  bool stopped;
};

ServiceState ReadService() {
  StateLock lock;
  return {ReadCount("generation"), Exists("service-stopped")};
}

// Whether something made in service generation `generation` is dead now.
bool Outlived(const ServiceState& service, long generation) {
  return service.stopped || service.generation != generation;
}

// Right after an Activate of `device` handed out its volume control: the
// one-shot fate that after-activate names, if any.
void AfterActivate(const DeviceInfo& device) {
  StateLock lock;
  char text[32];
  if (!ReadText("after-activate", text, sizeof text)) return;
  DeleteFileA(StatePath("after-activate").c_str());
  const std::string what(text, std::strcspn(text, "\r\n"));
  if (what == "vanish") WriteText(std::string(device.key) + ".state", "0");
  if (what == "restart") {
    std::snprintf(text, sizeof text, "%ld", ReadCount("generation") + 1);
    WriteText("generation", text);
  }
}

// While register-hangs is there, for a minute at most.
void WhileRegistrationHangs() {
  for (int i = 0; i < 6000 && Exists("register-hangs"); ++i) Sleep(10);
}

// ---- audio sessions -------------------------------------------------------

// One audio session as its state file session.<key> holds it: a line
// "field=value" each, in UTF-8 (see the header).
struct SessionRecord {
  std::string key;
  const DeviceInfo* device = nullptr;
  DWORD pid = 0;
  std::wstring name;
  std::wstring icon;
  AudioSessionState state = AudioSessionStateInactive;
  float level = 1.0f;
  long mute = 0;
  GUID grouping = GUID_NULL;
  std::wstring identifier;
  std::wstring instance;
  bool system = false;
  int disconnect = -1;  // the AudioSessionDisconnectReason it was ended with; -1: none
  GUID context = GUID_NULL;
};

std::wstring WideOf(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Utf8Of(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
  }
  return utf8;
}

GUID GuidOf(const std::string& text) {
  GUID guid = GUID_NULL;
  const std::wstring wide = WideOf(text);
  if (FAILED(CLSIDFromString(wide.c_str(), &guid))) guid = GUID_NULL;
  return guid;
}

std::string TextOf(const GUID& guid) {
  wchar_t text[64];
  return StringFromGUID2(guid, text, 64) > 0 ? Utf8Of(text) : std::string();
}

// Whether the session's process has ended: its sessions expire with it.
bool ProcessGone(DWORD pid) {
  if (pid == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return true;
  DWORD code = 0;
  const bool gone = GetExitCodeProcess(process, &code) != 0 && code != STILL_ACTIVE;
  CloseHandle(process);
  return gone;
}

// Under StateLock. False when the file is not there or names no device.
bool ReadSession(const std::string& key, SessionRecord* record) {
  FILE* file = std::fopen(StatePath("session." + key).c_str(), "rb");
  if (file == nullptr) return false;
  SessionRecord read;
  read.key = key;
  ForEachField(file, [&read](const std::string& field, const std::string& value) {
    if (field == "device") read.device = DeviceByKey(value);
    if (field == "pid") read.pid = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    if (field == "name") read.name = WideOf(value);
    if (field == "icon") read.icon = WideOf(value);
    if (field == "state") {
      read.state = value == "active"    ? AudioSessionStateActive
                   : value == "expired" ? AudioSessionStateExpired
                                        : AudioSessionStateInactive;
    }
    if (field == "level") read.level = FloatOfBits(value);
    if (field == "mute") read.mute = std::strtol(value.c_str(), nullptr, 10);
    if (field == "group") read.grouping = GuidOf(value);
    if (field == "identifier") read.identifier = WideOf(value);
    if (field == "instance") read.instance = WideOf(value);
    if (field == "system") read.system = value == "1";
    if (field == "disconnect") read.disconnect = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    if (field == "context") read.context = GuidOf(value);
  });
  std::fclose(file);
  if (read.device == nullptr) return false;
  if (read.disconnect >= 0 || ProcessGone(read.pid)) read.state = AudioSessionStateExpired;
  *record = std::move(read);
  return true;
}

// Under StateLock. Rewrites the fields that the double's own writes change.
void WriteSession(const SessionRecord& record) {
  FILE* file = std::fopen(StatePath("session." + record.key).c_str(), "wb");
  if (file == nullptr) return;
  static const char* const kStates[] = {"inactive", "active", "expired"};
  std::fprintf(file, "device=%s\npid=%lu\nname=%s\nicon=%s\nstate=%s\nlevel=%s\nmute=%ld\ngroup=%s\n",
               record.device->key, static_cast<unsigned long>(record.pid), Utf8Of(record.name).c_str(),
               Utf8Of(record.icon).c_str(), record.disconnect >= 0 ? "expired" : kStates[record.state],
               BitsOfFloat(record.level).c_str(), record.mute, TextOf(record.grouping).c_str());
  std::fprintf(file, "identifier=%s\ninstance=%s\nsystem=%d\n", Utf8Of(record.identifier).c_str(),
               Utf8Of(record.instance).c_str(), record.system ? 1 : 0);
  if (record.disconnect >= 0) std::fprintf(file, "disconnect=%d\n", record.disconnect);
  std::fprintf(file, "context=%s\n", TextOf(record.context).c_str());
  std::fclose(file);
}

// Under StateLock. Every session of the state folder, by key.
std::map<std::string, SessionRecord> ReadSessions() {
  std::map<std::string, SessionRecord> sessions;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(StatePath("session.*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return sessions;
  do {
    const std::string key = std::string(found.cFileName).substr(std::strlen("session."));
    SessionRecord record;
    if (!key.empty() && ReadSession(key, &record)) sessions[key] = std::move(record);
  } while (FindNextFileA(search, &found) != 0);
  FindClose(search);
  return sessions;
}

// Whether the calling thread is in a single-threaded apartment, where the
// session manager refuses registrations.
bool InSingleThreadedApartment() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && (type == APTTYPE_STA || type == APTTYPE_MAINSTA);
}

// Makes a session control of the session `key`; defined with the objects.
IAudioSessionControl* NewSessionControl(const std::string& key, bool counting);

// ---- notifications --------------------------------------------------------

// Every registration of this process, and the thread that serves them while
// there is one. Callbacks are called outside mutex_, on that thread.
class Notifier {
 public:
  void AddClient(IMMNotificationClient* client, long generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.push_back(client);
    generations_[client] = generation;
    AddToCount("live-client", 1);
    StartIfFirst();
  }
  bool RemoveClient(IMMNotificationClient* client) {
    IMMNotificationClient* removed = nullptr;
    {
      std::lock_guard<std::recursive_mutex> calls(calling_);
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (*it == client) {
          removed = *it;
          clients_.erase(it);
          generations_.erase(client);
          AddToCount("live-client", -1);
          break;
        }
      }
    }
    if (removed == nullptr) return false;
    StopIfLast();
    return true;
  }
  void AddVolumeCallback(const DeviceInfo* device, IAudioEndpointVolumeCallback* callback, long generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback->AddRef();
    volumeCallbacks_.push_back({device, callback});
    generations_[callback] = generation;
    AddToCount("live-volume-callback", 1);
    StartIfFirst();
  }
  bool RemoveVolumeCallback(const DeviceInfo* device, IAudioEndpointVolumeCallback* callback) {
    IAudioEndpointVolumeCallback* removed = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = volumeCallbacks_.begin(); it != volumeCallbacks_.end(); ++it) {
        if (it->first == device && it->second == callback) {
          removed = it->second;
          volumeCallbacks_.erase(it);
          generations_.erase(callback);
          AddToCount("live-volume-callback", -1);
          break;
        }
      }
    }
    if (removed == nullptr) return false;
    removed->Release();
    StopIfLast();
    return true;
  }
  // A session manager's IAudioSessionNotification, which hears of the
  // sessions created on `device` once the manager has enumerated them.
  void AddSessionNotification(const void* manager, const DeviceInfo* device, IAudioSessionNotification* notification,
                              long generation, bool counting) {
    std::lock_guard<std::mutex> lock(mutex_);
    notification->AddRef();
    sessionNotifications_.push_back({manager, device, notification, counting});
    generations_[notification] = generation;
    AddToCount("live-session-notification", 1);
    StartIfFirst();
  }
  bool RemoveSessionNotification(const void* manager, IAudioSessionNotification* notification) {
    IAudioSessionNotification* removed = nullptr;
    {
      std::lock_guard<std::recursive_mutex> calls(calling_);
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = sessionNotifications_.begin(); it != sessionNotifications_.end(); ++it) {
        if (it->manager == manager && it->notification == notification) {
          removed = notification;
          sessionNotifications_.erase(it);
          generations_.erase(notification);
          AddToCount("live-session-notification", -1);
          break;
        }
      }
    }
    if (removed == nullptr) return false;
    removed->Release();
    StopIfLast();
    return true;
  }
  // From the manager's first GetSessionEnumerator on, its notifications are told.
  void Enumerated(const void* manager) {
    std::lock_guard<std::mutex> lock(mutex_);
    enumerated_.insert(manager);
  }
  void AddSessionEvents(const std::string& key, IAudioSessionEvents* events, long generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    events->AddRef();
    sessionEvents_.push_back({key, events});
    generations_[events] = generation;
    AddToCount("live-session-events", 1);
    StartIfFirst();
  }
  bool RemoveSessionEvents(const std::string& key, IAudioSessionEvents* events) {
    IAudioSessionEvents* removed = nullptr;
    {
      std::lock_guard<std::recursive_mutex> calls(calling_);
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = sessionEvents_.begin(); it != sessionEvents_.end(); ++it) {
        if (it->first == key && it->second == events) {
          removed = events;
          sessionEvents_.erase(it);
          generations_.erase(events);
          AddToCount("live-session-events", -1);
          break;
        }
      }
    }
    if (removed == nullptr) return false;
    removed->Release();
    StopIfLast();
    return true;
  }
  // The context of this process's last write to a device's level or mute,
  // given to the callbacks with the change it made.
  void SetContext(const DeviceInfo* device, LPCGUID context) {
    std::lock_guard<std::mutex> lock(mutex_);
    contexts_[device] = context == nullptr ? GUID_NULL : *context;
  }

 private:
  struct Snapshot {
    DWORD state;
    std::wstring name;
    float level;
    long mute;
  };
  using Snapshots = std::map<const DeviceInfo*, Snapshot>;
  struct Defaults {
    const DeviceInfo* render;
    const DeviceInfo* capture;
  };

  using Sessions = std::map<std::string, SessionRecord>;
  struct SessionNotification {
    const void* manager;
    const DeviceInfo* device;
    IAudioSessionNotification* notification;
    bool counting;  // as the manager was made
  };

  static void Read(Snapshots* devices, Defaults* defaults, Sessions* sessions) {
    StateLock lock;
    for (const DeviceInfo& device : kDevices) {
      (*devices)[&device] = {ReadState(device), ReadName(device), ReadLevel(device.key),
                             ReadCount(std::string(device.key) + ".mute")};
    }
    *defaults = {DefaultDevice(eRender), DefaultDevice(eCapture)};
    *sessions = ReadSessions();
  }

  // Under mutex_. The first reading is taken here, so that a change made
  // after the registration returns is told.
  void StartIfFirst() {
    if (thread_.joinable()) return;
    Read(&devices_, &defaults_, &sessions_);
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE changed = CreateEventA(nullptr, FALSE, FALSE, kChangedEventName);
    thread_ = std::thread([this, stop = stop_, changed] { Serve(stop, changed); });
  }

  void StopIfLast() {
    std::thread ending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!clients_.empty() || !volumeCallbacks_.empty() || !sessionNotifications_.empty() || !sessionEvents_.empty() ||
          !thread_.joinable()) {
        return;
      }
      SetEvent(stop_);
      ending = std::move(thread_);
    }
    if (ending.get_id() == std::this_thread::get_id()) {
      ending.detach();  // unregistered from inside a callback
    } else {
      ending.join();
    }
  }

  // The notification thread. It owns both events.
  void Serve(HANDLE stop, HANDLE changed) {
    const HANDLE handles[2] = {stop, changed};
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) Tell();
    CloseHandle(changed);
    CloseHandle(stop);
  }

  // Notification thread: the registrations that a restart of the service
  // ended are gone, with their counts; a volume callback's reference is
  // given back.
  void DropOutlived() {
    const ServiceState service = ReadService();
    std::vector<IAudioEndpointVolumeCallback*> dropped;
    std::vector<IAudioSessionNotification*> droppedNotifications;
    std::vector<IAudioSessionEvents*> droppedEvents;
    bool any = false;
    {
      std::lock_guard<std::recursive_mutex> calls(calling_);
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = clients_.begin(); it != clients_.end();) {
        if (!Outlived(service, generations_[*it])) {
          ++it;
          continue;
        }
        generations_.erase(*it);
        it = clients_.erase(it);
        AddToCount("live-client", -1);
        any = true;
      }
      for (auto it = volumeCallbacks_.begin(); it != volumeCallbacks_.end();) {
        if (!Outlived(service, generations_[it->second])) {
          ++it;
          continue;
        }
        generations_.erase(it->second);
        dropped.push_back(it->second);
        it = volumeCallbacks_.erase(it);
        AddToCount("live-volume-callback", -1);
        any = true;
      }
      for (auto it = sessionNotifications_.begin(); it != sessionNotifications_.end();) {
        if (!Outlived(service, generations_[it->notification])) {
          ++it;
          continue;
        }
        generations_.erase(it->notification);
        droppedNotifications.push_back(it->notification);
        it = sessionNotifications_.erase(it);
        AddToCount("live-session-notification", -1);
        any = true;
      }
      for (auto it = sessionEvents_.begin(); it != sessionEvents_.end();) {
        if (!Outlived(service, generations_[it->second])) {
          ++it;
          continue;
        }
        generations_.erase(it->second);
        droppedEvents.push_back(it->second);
        it = sessionEvents_.erase(it);
        AddToCount("live-session-events", -1);
        any = true;
      }
    }
    for (auto* callback : dropped) callback->Release();
    for (auto* notification : droppedNotifications) notification->Release();
    // A session's events hear of the service's end, as Windows tells them.
    for (auto* events : droppedEvents) {
      events->OnSessionDisconnected(DisconnectReasonServerShutdown);
      events->Release();
    }
    if (any) StopIfLast();
  }

  // Notification thread: compares a new reading with the last and calls the
  // callbacks for each difference.
  void Tell() {
    DropOutlived();
    Snapshots now;
    Defaults nowDefaults;
    Sessions nowSessions;
    Read(&now, &nowDefaults, &nowSessions);
    std::vector<IMMNotificationClient*> clients;
    std::vector<std::pair<const DeviceInfo*, IAudioEndpointVolumeCallback*>> callbacks;
    Snapshots before;
    Defaults beforeDefaults;
    std::map<const DeviceInfo*, GUID> contexts;
    Sessions beforeSessions;
    std::vector<SessionNotification> notifications;
    std::vector<std::pair<std::string, IAudioSessionEvents*>> events;
    std::lock_guard<std::recursive_mutex> calls(calling_);
    long clientCalls = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      before = devices_;
      beforeDefaults = defaults_;
      devices_ = now;
      defaults_ = nowDefaults;
      clients = clients_;
      callbacks = volumeCallbacks_;
      contexts.swap(contexts_);
      for (auto& entry : callbacks) entry.second->AddRef();
      beforeSessions.swap(sessions_);
      sessions_ = nowSessions;
      for (const SessionNotification& entry : sessionNotifications_) {
        if (enumerated_.count(entry.manager) == 0) continue;
        notifications.push_back(entry);
        entry.notification->AddRef();
      }
      events = sessionEvents_;
      for (auto& entry : events) entry.second->AddRef();
    }
    for (const DeviceInfo& device : kDevices) {
      const Snapshot& was = before[&device];
      const Snapshot& is = now[&device];
      if (was.state != is.state) {
        for (auto* client : clients) {
          if (was.state == 0) client->OnDeviceAdded(device.id), ++clientCalls;
          if (is.state != 0) client->OnDeviceStateChanged(device.id, is.state), ++clientCalls;
          if (is.state == 0) client->OnDeviceRemoved(device.id), ++clientCalls;
        }
      }
      if (was.name != is.name) {
        for (auto* client : clients) client->OnPropertyValueChanged(device.id, kFriendlyNameKey), ++clientCalls;
      }
      if (was.level != is.level || was.mute != is.mute) {
        AUDIO_VOLUME_NOTIFICATION_DATA data = {};
        const auto context = contexts.find(&device);
        data.guidEventContext = context == contexts.end() ? GUID_NULL : context->second;
        data.bMuted = static_cast<WINBOOL>(is.mute);
        data.fMasterVolume = is.level;
        data.nChannels = 1;
        data.afChannelVolumes[0] = is.level;
        for (auto& entry : callbacks) {
          if (entry.first == &device) entry.second->OnNotify(&data);
        }
      }
    }
    const std::pair<EDataFlow, const DeviceInfo * Defaults::*> flows[] = {{eRender, &Defaults::render},
                                                                          {eCapture, &Defaults::capture}};
    for (const auto& [flow, member] : flows) {
      const DeviceInfo* is = nowDefaults.*member;
      if (beforeDefaults.*member == is) continue;
      for (auto* client : clients) {
        for (ERole role : {eConsole, eMultimedia}) {
          client->OnDefaultDeviceChanged(flow, role, is ? is->id : nullptr), ++clientCalls;
        }
      }
    }
    TellSessions(before, now, beforeSessions, nowSessions, notifications, events);
    for (auto& entry : callbacks) entry.second->Release();
    for (auto& entry : notifications) entry.notification->Release();
    for (auto& entry : events) entry.second->Release();
    if (clientCalls > 0) AddToCount("client-calls", clientCalls);
  }

  // Notification thread: what changed about the sessions. A session that
  // appeared is told to the notifications of its device's managers; one
  // whose device went is disconnected for its removal; its own events hear
  // of its volume, mute, state, name, icon and disconnection.
  static void TellSessions(const Snapshots& before, const Snapshots& now, const Sessions& was, const Sessions& is,
                           const std::vector<SessionNotification>& notifications,
                           const std::vector<std::pair<std::string, IAudioSessionEvents*>>& events) {
    for (const auto& [key, session] : is) {
      if (was.count(key) != 0 || session.state == AudioSessionStateExpired) continue;
      for (const SessionNotification& entry : notifications) {
        if (entry.device != session.device) continue;
        IAudioSessionControl* control = NewSessionControl(key, entry.counting);
        entry.notification->OnSessionCreated(control);
        control->Release();
      }
    }
    for (const auto& [key, listener] : events) {
      const auto old = was.find(key);
      const auto found = is.find(key);
      if (old == was.end()) continue;
      const SessionRecord& a = old->second;
      const DWORD deviceBefore = before.at(a.device).state;
      const DWORD deviceNow = now.at(a.device).state;
      if (deviceBefore == DEVICE_STATE_ACTIVE && deviceNow != DEVICE_STATE_ACTIVE) {
        listener->OnSessionDisconnected(DisconnectReasonDeviceRemoval);
        continue;
      }
      if (found == is.end()) continue;
      const SessionRecord& b = found->second;
      if (a.level != b.level || a.mute != b.mute) {
        listener->OnSimpleVolumeChanged(b.level, static_cast<WINBOOL>(b.mute), &b.context);
      }
      if (a.name != b.name) listener->OnDisplayNameChanged(b.name.c_str(), &b.context);
      if (a.icon != b.icon) listener->OnIconPathChanged(b.icon.c_str(), &b.context);
      if (b.disconnect >= 0 && a.disconnect < 0) {
        listener->OnSessionDisconnected(static_cast<AudioSessionDisconnectReason>(b.disconnect));
      } else if (a.state != b.state) {
        listener->OnStateChanged(b.state);
      }
    }
  }

  std::mutex mutex_;
  // Held while clients are called, and by an unregistering, which thus
  // waits for the calls; recursive for an unregistering from a callback.
  std::recursive_mutex calling_;
  std::vector<IMMNotificationClient*> clients_;
  std::map<const void*, long> generations_;  // of each registration, by callback
  std::vector<std::pair<const DeviceInfo*, IAudioEndpointVolumeCallback*>> volumeCallbacks_;
  std::map<const DeviceInfo*, GUID> contexts_;
  std::vector<SessionNotification> sessionNotifications_;
  std::set<const void*> enumerated_;                                         // session managers that have enumerated
  std::vector<std::pair<std::string, IAudioSessionEvents*>> sessionEvents_;  // by session key
  Snapshots devices_;
  Defaults defaults_ = {nullptr, nullptr};
  Sessions sessions_;
  HANDLE stop_ = nullptr;  // the running thread's
  std::thread thread_;
};

Notifier& TheNotifier() {
  static Notifier* notifier = new Notifier();  // never destroyed: husks and late callers may reach it
  return *notifier;
}

// ---- objects --------------------------------------------------------------

LONG liveInProcess = 0;  // objects of this process, for DllCanUnloadNow
LONG serverLocks = 0;

// The module that a call returns to: its file's base name in lower case,
// without the extension ("volknob.napi", "combase"); "unknown" when the
// address lies in no module.
std::string CallerOf(const void* returnAddress) {
  HMODULE module = nullptr;
  char path[MAX_PATH];
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCSTR>(returnAddress), &module) == 0 ||
      GetModuleFileNameA(module, path, sizeof path) == 0) {
    return "unknown";
  }
  std::string name(path);
  name = name.substr(name.find_last_of("\\/") + 1);
  name = name.substr(0, name.find_last_of('.'));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Whether calls are counted: count-calls read afresh each time the COM
// runtime asks for the class object, which it does in every CoCreateInstance.
// The class factory and the entry points go by it, and so do the enumerator
// made then and every object made through that enumerator.
LONG serverCounting = 0;

void CountCall(bool counting, const char* kind, const char* method, const void* returnAddress) {
  if (counting) AddToCount(std::string("call-") + kind + "." + method + "@" + CallerOf(returnAddress), 1);
}

// Counts a call of the enclosing method by the module that called it; only
// in the method's own body is the return address the caller's.
#define VOLKNOB_COUNT_CALL(counting, kind) CountCall(counting, kind, __func__, __builtin_return_address(0))
#define VOLKNOB_COUNT_SERVER_CALL(kind) VOLKNOB_COUNT_CALL(InterlockedCompareExchange(&serverCounting, 0, 0) != 0, kind)

// Reference counting shared by the kinds. An object is never freed: after
// its last Release it stays as a husk that counts every further call, which
// a real object would answer with a crash at best.
template <typename Interface>
class Counted : public Interface {
 public:
  Counted(const char* kind, bool counting) : kind_(kind), counting_(counting) {
    InterlockedIncrement(&liveInProcess);
    AddToCount("live-" + kind_, 1);
    // Enumerators are always counted: the tests' proof that the module
    // reached the double.
    if (counting_ || kind_ == "enumerator") AddToCount("created-" + kind_, 1);
    if (counting_) AddToCount("references-given-" + kind_, 1);
  }
  virtual ~Counted() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return Answer(riid, object, __builtin_return_address(0));
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return TakeReference(__builtin_return_address(0)); }
  ULONG STDMETHODCALLTYPE Release() override { return DropReference(__builtin_return_address(0)); }

 protected:
  const char* Kind() const { return kind_.c_str(); }
  bool Counting() const { return counting_; }
  long Generation() const { return generation_; }
  // What a call answers when the service no longer serves this object.
  HRESULT Refusal() const { return Outlived(ReadService(), generation_) ? kServiceNotRunning : S_OK; }
  virtual const IID& OwnIid() const = 0;
  // The interface of this object that `riid` names, or null.
  virtual void* InterfaceFor(REFIID riid) {
    return IsEqualIID(riid, kIidIUnknown) || IsEqualIID(riid, OwnIid()) ? static_cast<Interface*>(this) : nullptr;
  }

  // QueryInterface, AddRef and Release, each counted as a call by `caller`.
  HRESULT Answer(REFIID riid, void** object, const void* caller) {
    CountCall(counting_, Kind(), "QueryInterface", caller);
    if (Released()) return E_UNEXPECTED;
    if (object == nullptr) return E_POINTER;
    *object = InterfaceFor(riid);
    if (*object == nullptr) return E_NOINTERFACE;
    InterlockedIncrement(&references_);
    if (counting_) AddToCount("references-given-" + kind_, 1);
    return S_OK;
  }
  ULONG TakeReference(const void* caller) {
    CountCall(counting_, Kind(), "AddRef", caller);
    if (Released()) return 0;
    const LONG now = InterlockedIncrement(&references_);
    if (counting_) AddToCount("references-given-" + kind_, 1);
    return static_cast<ULONG>(now);
  }
  ULONG DropReference(const void* caller) {
    CountCall(counting_, Kind(), "Release", caller);
    if (Released()) return 0;
    const LONG left = InterlockedDecrement(&references_);
    if (counting_) AddToCount("references-returned-" + kind_, 1);
    if (left == 0) {
      AddToCount("live-" + kind_, -1);
      InterlockedDecrement(&liveInProcess);
    }
    return static_cast<ULONG>(left);
  }

  // True, and counted, when the caller uses an object it has released.
  bool Released() {
    if (InterlockedCompareExchange(&references_, 0, 0) > 0) return false;
    AddToCount("released-calls", 1);
    return true;
  }

 private:
  const std::string kind_;
  const bool counting_;  // as the enumerator it came from was made
  const long generation_ = ReadService().generation;
  LONG references_ = 1;
};

// Counts the call by method and caller; a call on a released object then
// returns E_UNEXPECTED, and one the service no longer serves its refusal.
#define VOLKNOB_CALLED()                                                    \
  do {                                                                      \
    VOLKNOB_COUNT_CALL(Counting(), Kind());                                 \
    if (Released()) return E_UNEXPECTED;                                    \
    if (const HRESULT refused = Refusal(); FAILED(refused)) return refused; \
  } while (0)

class Volume final : public Counted<IAudioEndpointVolume> {
 public:
  Volume(const DeviceInfo* device, bool counting) : Counted("volume", counting), device_(device) {}

  HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(FLOAT* level) override {
    VOLKNOB_CALLED();
    if (!Present()) return kDeviceInvalidated;
    if (level == nullptr) return E_POINTER;
    if (Exists("reads-fail")) return E_FAIL;
    *level = ReadLevelAsRead(device_->key);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(FLOAT level, LPCGUID context) override {
    VOLKNOB_CALLED();
    if (!Present()) return kDeviceInvalidated;
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    if (Exists("writes-refused")) return E_NOTIMPL;
    TheNotifier().SetContext(device_, context);
    WriteLevelAsWritten(device_->key, level);
    SignalChanged();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMute(WINBOOL* muted) override {
    VOLKNOB_CALLED();
    if (!Present()) return kDeviceInvalidated;
    if (muted == nullptr) return E_POINTER;
    if (Exists("reads-fail")) return E_FAIL;
    *muted = static_cast<WINBOOL>(ReadCount(std::string(device_->key) + ".mute"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetMute(WINBOOL muted, LPCGUID context) override {
    VOLKNOB_CALLED();
    if (!Present()) return kDeviceInvalidated;
    if (Exists("writes-refused")) return E_NOTIMPL;
    TheNotifier().SetContext(device_, context);
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(muted));
    {
      StateLock lock;
      WriteText(std::string(device_->key) + ".mute", text);
    }
    SignalChanged();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback* callback) override {
    VOLKNOB_CALLED();
    if (callback == nullptr) return E_POINTER;
    if (!Present()) return kDeviceInvalidated;
    TheNotifier().AddVolumeCallback(device_, callback, Generation());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* callback) override {
    VOLKNOB_CALLED();
    if (callback == nullptr) return E_POINTER;
    return TheNotifier().RemoveVolumeCallback(device_, callback) ? S_OK : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE GetChannelCount(UINT*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(FLOAT, LPCGUID) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(FLOAT*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT, FLOAT, LPCGUID) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT, FLOAT, LPCGUID) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT, FLOAT*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT, FLOAT*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT* step, UINT* stepCount) override {
    VOLKNOB_CALLED();
    if (step == nullptr || stepCount == nullptr) return E_POINTER;
    StateLock lock;
    const long steps = ReadCount("grid");
    if (steps <= 0) return E_NOTIMPL;
    *step = static_cast<UINT>(std::floor(static_cast<double>(ReadLevel(device_->key)) * steps + 1e-3));
    *stepCount = static_cast<UINT>(steps) + 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetVolumeRange(FLOAT*, FLOAT*, FLOAT*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }

 protected:
  const IID& OwnIid() const override { return kIidIAudioEndpointVolume; }

 private:
  // Whether the device is still active: the control of one that went
  // answers AUDCLNT_E_DEVICE_INVALIDATED.
  bool Present() const {
    StateLock lock;
    return ReadState(*device_) == DEVICE_STATE_ACTIVE;
  }

  const DeviceInfo* const device_;
};

// One audio session: IAudioSessionControl2, and through QueryInterface its
// ISimpleAudioVolume. Each call reads the session's file afresh; a session
// whose file went, or whose device is no longer active, answers
// AUDCLNT_E_DEVICE_INVALIDATED.
class SessionControl final : public Counted<IAudioSessionControl2>, public ISimpleAudioVolume {
 public:
  SessionControl(std::string key, bool counting) : Counted("session", counting), key_(std::move(key)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return Answer(riid, object, __builtin_return_address(0));
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return TakeReference(__builtin_return_address(0)); }
  ULONG STDMETHODCALLTYPE Release() override { return DropReference(__builtin_return_address(0)); }

  HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* state) override {
    return Reading(state, [](const SessionRecord& record) { return record.state; });
  }
  HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* name) override {
    return Reading(name, [](const SessionRecord& record) { return CoTaskString(record.name); });
  }
  HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR* icon) override {
    return Reading(icon, [](const SessionRecord& record) { return CoTaskString(record.icon); });
  }
  HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID* grouping) override {
    return Reading(grouping, [](const SessionRecord& record) { return record.grouping; });
  }
  HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR* identifier) override {
    return Reading(identifier, [](const SessionRecord& record) { return CoTaskString(record.identifier); });
  }
  HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR* instance) override {
    return Reading(instance, [](const SessionRecord& record) { return CoTaskString(record.instance); });
  }
  HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pid) override {
    return Reading(pid, [](const SessionRecord& record) { return record.pid; });
  }
  HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override {
    VOLKNOB_CALLED();
    SessionRecord record;
    if (!Find(&record)) return kDeviceInvalidated;
    return record.system ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* events) override {
    VOLKNOB_CALLED();
    if (events == nullptr) return E_POINTER;
    SessionRecord record;
    if (!Find(&record)) return kDeviceInvalidated;
    TheNotifier().AddSessionEvents(key_, events, Generation());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* events) override {
    VOLKNOB_CALLED();
    if (events == nullptr) return E_POINTER;
    return TheNotifier().RemoveSessionEvents(key_, events) ? S_OK : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR, LPCGUID) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR, LPCGUID) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID, LPCGUID) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetDuckingPreference(WINBOOL) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }

  // ISimpleAudioVolume.
  HRESULT STDMETHODCALLTYPE SetMasterVolume(float level, LPCGUID context) override {
    VOLKNOB_CALLED();
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    return Writing(context, [level](SessionRecord* record) { record->level = level; });
  }
  HRESULT STDMETHODCALLTYPE GetMasterVolume(float* level) override {
    return Reading(level, [](const SessionRecord& record) { return record.level; });
  }
  HRESULT STDMETHODCALLTYPE SetMute(WINBOOL muted, LPCGUID context) override {
    VOLKNOB_CALLED();
    return Writing(context, [muted](SessionRecord* record) { record->mute = muted; });
  }
  HRESULT STDMETHODCALLTYPE GetMute(WINBOOL* muted) override {
    return Reading(muted, [](const SessionRecord& record) { return static_cast<WINBOOL>(record.mute); });
  }

 protected:
  const IID& OwnIid() const override { return kIidIAudioSessionControl2; }
  void* InterfaceFor(REFIID riid) override {
    if (IsEqualIID(riid, kIidIAudioSessionControl)) return static_cast<IAudioSessionControl2*>(this);
    if (IsEqualIID(riid, kIidISimpleAudioVolume)) return static_cast<ISimpleAudioVolume*>(this);
    return Counted::InterfaceFor(riid);
  }

 private:
  // The session as its file is now; false when it is gone or its device is.
  bool Find(SessionRecord* record) const {
    StateLock lock;
    return ReadSession(key_, record) && ReadState(*record->device) == DEVICE_STATE_ACTIVE;
  }

  // A getter's call: counted, refused as the service or the session refuse
  // it, and `*out` from the session's file.
  template <typename Value, typename Read>
  HRESULT Reading(Value* out, Read read) {
    VOLKNOB_CALLED();
    if (out == nullptr) return E_POINTER;
    SessionRecord record;
    if (!Find(&record)) return kDeviceInvalidated;
    *out = read(record);
    return S_OK;
  }

  // Changes the session's file and tells the double, with the writer's context.
  template <typename Change>
  HRESULT Writing(LPCGUID context, Change change) {
    if (Exists("session-writes-refused")) return E_ACCESSDENIED;
    {
      StateLock lock;
      SessionRecord record;
      if (!ReadSession(key_, &record) || ReadState(*record.device) != DEVICE_STATE_ACTIVE) return kDeviceInvalidated;
      change(&record);
      record.context = context == nullptr ? GUID_NULL : *context;
      WriteSession(record);
    }
    SignalChanged();
    return S_OK;
  }

  const std::string key_;
};

IAudioSessionControl* NewSessionControl(const std::string& key, bool counting) {
  return static_cast<IAudioSessionControl2*>(new SessionControl(key, counting));
}

// The sessions of one device as they were when it was made, expired ones too.
class SessionEnumerator final : public Counted<IAudioSessionEnumerator> {
 public:
  SessionEnumerator(std::vector<std::string> keys, bool counting)
      : Counted("session-enumerator", counting), keys_(std::move(keys)) {}

  HRESULT STDMETHODCALLTYPE GetCount(int* count) override {
    VOLKNOB_CALLED();
    if (count == nullptr) return E_POINTER;
    *count = static_cast<int>(keys_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) override {
    VOLKNOB_CALLED();
    if (session == nullptr) return E_POINTER;
    *session = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= keys_.size()) return E_INVALIDARG;
    *session = NewSessionControl(keys_[static_cast<size_t>(index)], Counting());
    return S_OK;
  }

 protected:
  const IID& OwnIid() const override { return kIidIAudioSessionEnumerator; }

 private:
  const std::vector<std::string> keys_;
};

// The session manager of one render device. Registrations are refused from
// a single-threaded apartment with RPC_E_WRONG_THREAD, and its notification
// hears of new sessions only after its first GetSessionEnumerator, as
// Windows documents.
class SessionManager final : public Counted<IAudioSessionManager2> {
 public:
  SessionManager(const DeviceInfo* device, bool counting) : Counted("session-manager", counting), device_(device) {}

  HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** enumerator) override {
    VOLKNOB_CALLED();
    if (enumerator == nullptr) return E_POINTER;
    *enumerator = nullptr;
    std::vector<std::string> keys;
    {
      StateLock lock;
      if (ReadState(*device_) != DEVICE_STATE_ACTIVE) return kDeviceInvalidated;
      for (const auto& [key, session] : ReadSessions()) {
        if (session.device == device_) keys.push_back(key);
      }
    }
    TheNotifier().Enumerated(this);
    *enumerator = new SessionEnumerator(std::move(keys), Counting());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* notification) override {
    VOLKNOB_CALLED();
    if (notification == nullptr) return E_POINTER;
    if (InSingleThreadedApartment()) return RPC_E_WRONG_THREAD;
    TheNotifier().AddSessionNotification(this, device_, notification, Generation(), Counting());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* notification) override {
    VOLKNOB_CALLED();
    if (notification == nullptr) return E_POINTER;
    return TheNotifier().RemoveSessionNotification(this, notification) ? S_OK : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID, DWORD, IAudioSessionControl**) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID, DWORD, ISimpleAudioVolume**) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RegisterDuckNotification(LPCWSTR, IAudioVolumeDuckNotification*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE UnregisterDuckNotification(IAudioVolumeDuckNotification*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }

 protected:
  const IID& OwnIid() const override { return kIidIAudioSessionManager2; }
  void* InterfaceFor(REFIID riid) override {
    if (IsEqualIID(riid, kIidIAudioSessionManager)) return static_cast<IAudioSessionManager2*>(this);
    return Counted::InterfaceFor(riid);
  }

 private:
  const DeviceInfo* const device_;
};

// The friendly name, read when the store is opened.
class PropertyStore final : public Counted<IPropertyStore> {
 public:
  PropertyStore(std::wstring name, bool counting) : Counted("store", counting), name_(std::move(name)) {}

  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    VOLKNOB_CALLED();
    if (value == nullptr) return E_POINTER;
    PropVariantInit(value);
    if (!IsEqualGUID(key.fmtid, kFriendlyNameKey.fmtid) || key.pid != kFriendlyNameKey.pid) return S_OK;
    value->pwszVal = CoTaskString(name_);
    if (value->pwszVal == nullptr) return E_OUTOFMEMORY;
    value->vt = VT_LPWSTR;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCount(DWORD*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit() override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }

 protected:
  const IID& OwnIid() const override { return kIidIPropertyStore; }

 private:
  const std::wstring name_;
};

// A device also answers for IMMEndpoint, its data flow.
class Device final : public Counted<IMMDevice>, public IMMEndpoint {
 public:
  Device(const DeviceInfo* device, bool counting) : Counted("device", counting), device_(device) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return Answer(riid, object, __builtin_return_address(0));
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return TakeReference(__builtin_return_address(0)); }
  ULONG STDMETHODCALLTYPE Release() override { return DropReference(__builtin_return_address(0)); }

  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* parameters, void** object) override {
    VOLKNOB_CALLED();
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    const bool sessions = IsEqualIID(iid, kIidIAudioSessionManager2);
    if (!IsEqualIID(iid, kIidIAudioEndpointVolume) && !sessions) return E_NOINTERFACE;
    if (context != CLSCTX_INPROC_SERVER || parameters != nullptr) return E_INVALIDARG;
    if (sessions && device_->flow != eRender) return E_NOINTERFACE;
    if (Exists("activate-fails")) return E_NOINTERFACE;
    if (ReadState(*device_) != DEVICE_STATE_ACTIVE) return kDeviceInvalidated;
    if (sessions) {
      *object = static_cast<IAudioSessionManager2*>(new SessionManager(device_, Counting()));
      return S_OK;
    }
    *object = static_cast<IAudioEndpointVolume*>(new Volume(device_, Counting()));
    AfterActivate(*device_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) override {
    VOLKNOB_CALLED();
    if (store == nullptr) return E_POINTER;
    *store = nullptr;
    if (access != STGM_READ) return E_INVALIDARG;
    std::wstring name;
    {
      StateLock lock;
      name = ReadName(*device_);
    }
    *store = new PropertyStore(std::move(name), Counting());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    VOLKNOB_CALLED();
    if (id == nullptr) return E_POINTER;
    *id = CoTaskString(device_->id);
    return *id == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    VOLKNOB_CALLED();
    if (state == nullptr) return E_POINTER;
    StateLock lock;
    *state = ReadState(*device_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataFlow(EDataFlow* flow) override {
    VOLKNOB_CALLED();
    if (flow == nullptr) return E_POINTER;
    *flow = device_->flow;
    return S_OK;
  }

 protected:
  const IID& OwnIid() const override { return kIidIMMDevice; }
  void* InterfaceFor(REFIID riid) override {
    if (IsEqualIID(riid, kIidIMMEndpoint)) return static_cast<IMMEndpoint*>(this);
    return Counted::InterfaceFor(riid);
  }

 private:
  const DeviceInfo* const device_;
};

// The devices that matched when the collection was made, in the table's order.
class Collection final : public Counted<IMMDeviceCollection> {
 public:
  Collection(std::vector<const DeviceInfo*> devices, bool counting)
      : Counted("collection", counting), devices_(std::move(devices)) {}

  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    VOLKNOB_CALLED();
    if (count == nullptr) return E_POINTER;
    *count = static_cast<UINT>(devices_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
    VOLKNOB_CALLED();
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    if (index >= devices_.size()) return E_INVALIDARG;
    *device = new Device(devices_[index], Counting());
    return S_OK;
  }

 protected:
  const IID& OwnIid() const override { return kIidIMMDeviceCollection; }

 private:
  const std::vector<const DeviceInfo*> devices_;
};

class Enumerator final : public Counted<IMMDeviceEnumerator> {
 public:
  explicit Enumerator(bool counting) : Counted("enumerator", counting) {}

  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
    VOLKNOB_CALLED();
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    if ((flow != eRender && flow != eCapture) || role != eConsole) return E_INVALIDARG;
    const DeviceInfo* found;
    {
      StateLock lock;
      found = DefaultDevice(flow);
    }
    if (found == nullptr) return kNotFound;
    *device = new Device(found, Counting());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** collection) override {
    VOLKNOB_CALLED();
    if (collection == nullptr) return E_POINTER;
    *collection = nullptr;
    if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
    std::vector<const DeviceInfo*> matching;
    {
      StateLock lock;
      for (const DeviceInfo& device : kDevices) {
        const DWORD state = ReadState(device);
        if ((flow == eAll || device.flow == flow) && state != 0 && (state & mask) != 0) matching.push_back(&device);
      }
    }
    *collection = new Collection(std::move(matching), Counting());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override {
    VOLKNOB_CALLED();
    if (id == nullptr || device == nullptr) return E_POINTER;
    *device = nullptr;
    const DeviceInfo* found = DeviceById(id);
    if (found == nullptr) return kNotFound;
    {
      StateLock lock;
      if (ReadState(*found) == 0) return kNotFound;
    }
    *device = new Device(found, Counting());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    VOLKNOB_CALLED();
    if (client == nullptr) return E_POINTER;
    WhileRegistrationHangs();
    TheNotifier().AddClient(client, Generation());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    VOLKNOB_CALLED();
    if (client == nullptr) return E_POINTER;
    if (Exists("unregister-fails")) return E_FAIL;
    return TheNotifier().RemoveClient(client) ? S_OK : kNotFound;
  }

 protected:
  const IID& OwnIid() const override { return kIidIMMDeviceEnumerator; }
};

class PolicyConfig final : public Counted<IPolicyConfig> {
 public:
  explicit PolicyConfig(bool counting) : Counted("policy", counting) {}

  // An installed, active device becomes the default of its flow for the role.
  HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(PCWSTR id, ERole role) override {
    VOLKNOB_CALLED();
    if (id == nullptr) return E_POINTER;
    static const char* const kRoleFiles[][2] = {{"default-device", "default-input"},
                                                {"multimedia-device", "multimedia-input"},
                                                {"communications-device", "communications-input"}};
    if (role != eConsole && role != eMultimedia && role != eCommunications) return E_INVALIDARG;
    const DeviceInfo* device = DeviceById(id);
    if (device == nullptr) return kNotFound;
    {
      StateLock lock;
      const DWORD state = ReadState(*device);
      if (state == 0) return kNotFound;
      if (state != DEVICE_STATE_ACTIVE) return E_INVALIDARG;
      WriteText(kRoleFiles[role][device->flow == eRender ? 0 : 1], device->key);
    }
    SignalChanged();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMixFormat(PCWSTR, WAVEFORMATEX**) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceFormat(PCWSTR, INT, WAVEFORMATEX**) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ResetDeviceFormat(PCWSTR) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetDeviceFormat(PCWSTR, WAVEFORMATEX*, WAVEFORMATEX*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetProcessingPeriod(PCWSTR, INT, PINT64, PINT64) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetProcessingPeriod(PCWSTR, PINT64) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetShareMode(PCWSTR, DeviceShareMode*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetShareMode(PCWSTR, DeviceShareMode*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPropertyValue(PCWSTR, const PROPERTYKEY&, PROPVARIANT*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPropertyValue(PCWSTR, const PROPERTYKEY&, PROPVARIANT*) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetEndpointVisibility(PCWSTR, INT) override {
    VOLKNOB_CALLED();
    return E_NOTIMPL;
  }

 protected:
  const IID& OwnIid() const override { return kIidIPolicyConfig; }
};

// One static factory per class; it lives as long as the DLL and its
// references are not counted, only the calls made on it.
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    VOLKNOB_COUNT_SERVER_CALL("factory");
    return Answer(riid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    VOLKNOB_COUNT_SERVER_CALL("factory");
    return 2;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    VOLKNOB_COUNT_SERVER_CALL("factory");
    return 1;
  }
  explicit Factory(bool policy) : policy_(policy) {}

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    VOLKNOB_COUNT_SERVER_CALL("factory");
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    const bool counting = InterlockedCompareExchange(&serverCounting, 0, 0) != 0;
    // The new object's one reference goes to the caller.
    if (policy_) {
      if (!IsEqualIID(riid, kIidIUnknown) && !IsEqualIID(riid, kIidIPolicyConfig)) return E_NOINTERFACE;
      *object = static_cast<IPolicyConfig*>(new PolicyConfig(counting));
      return S_OK;
    }
    if (!IsEqualIID(riid, kIidIUnknown) && !IsEqualIID(riid, kIidIMMDeviceEnumerator)) return E_NOINTERFACE;
    *object = static_cast<IMMDeviceEnumerator*>(new Enumerator(counting));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    VOLKNOB_COUNT_SERVER_CALL("factory");
    if (lock) {
      InterlockedIncrement(&serverLocks);
    } else {
      InterlockedDecrement(&serverLocks);
    }
    return S_OK;
  }

  // QueryInterface without counting, for the DLL's own entry point.
  HRESULT Answer(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(riid, kIidIUnknown) || IsEqualIID(riid, kIidIClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

 private:
  const bool policy_;  // makes policy configurations, else enumerators
};

Factory enumeratorFactory(false);
Factory policyFactory(true);

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    // Husks of released objects must stay callable, so the code stays mapped
    // even when COM frees the library.
    HMODULE self;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&DllMain), &self);
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  InterlockedExchange(&serverCounting, Exists("count-calls") ? 1 : 0);
  VOLKNOB_COUNT_SERVER_CALL("server");
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (IsEqualCLSID(clsid, kClsidMMDeviceEnumerator)) return enumeratorFactory.Answer(riid, object);
  if (IsEqualCLSID(clsid, kClsidPolicyConfigClient)) return policyFactory.Answer(riid, object);
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT WINAPI DllCanUnloadNow() {
  VOLKNOB_COUNT_SERVER_CALL("server");
  return (InterlockedCompareExchange(&liveInProcess, 0, 0) == 0 && InterlockedCompareExchange(&serverLocks, 0, 0) == 0)
             ? S_OK
             : S_FALSE;
}

}  // extern "C"
