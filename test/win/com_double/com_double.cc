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
// OnDeviceStateChanged and OnPropertyValueChanged (friendly name). The event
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

#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include <propsys.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr CLSID kClsidMMDeviceEnumerator = {
    0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
constexpr IID kIidIMMDeviceEnumerator = {0xa95664d2, 0x9614, 0x4f35, {0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6}};
constexpr IID kIidIMMDevice = {0xd666063f, 0x1587, 0x4e43, {0x81, 0xf1, 0xb9, 0x48, 0xe8, 0x07, 0x36, 0x3f}};
constexpr IID kIidIMMEndpoint = {0x1be09788, 0x6894, 0x4089, {0x85, 0x86, 0x9a, 0x2a, 0x6c, 0x26, 0x5a, 0xc5}};
constexpr IID kIidIMMDeviceCollection = {0x0bd7a1be, 0x7a1a, 0x44db, {0x83, 0x97, 0xcc, 0x53, 0x92, 0x38, 0x7b, 0x5e}};
constexpr IID kIidIPropertyStore = {0x886d8eeb, 0x8cf2, 0x4446, {0x8d, 0x02, 0xcd, 0xba, 0x1d, 0xbd, 0xcf, 0x99}};
constexpr IID kIidIAudioEndpointVolume = {0x5cdf2c82, 0x841e, 0x4546, {0x97, 0x22, 0x0c, 0xf7, 0x40, 0x78, 0x22, 0x9a}};
constexpr IID kIidIUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidIClassFactory = {0x00000001, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr PROPERTYKEY kFriendlyNameKey = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);        // 0x80070490
constexpr HRESULT kDeviceInvalidated = static_cast<HRESULT>(0x88890004);  // AUDCLNT_E_DEVICE_INVALIDATED
constexpr HRESULT kServiceNotRunning = static_cast<HRESULT>(0x88890010);  // AUDCLNT_E_SERVICE_NOT_RUNNING
constexpr char kChangedEventName[] = "Local\\volknob-com-double-changed";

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

std::string StatePath(const std::string& name) {
  char dir[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("VOLKNOB_DOUBLE_DIR", dir, sizeof dir);
  std::string path = (length > 0 && length < sizeof dir) ? std::string(dir, length) : std::string(".");
  return path + "\\" + name;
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

void SignalChanged() {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, kChangedEventName);
  if (event == nullptr) return;
  SetEvent(event);
  CloseHandle(event);
}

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
  const uint32_t bits = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
  float level;
  std::memcpy(&level, &bits, sizeof level);
  return level;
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
  uint32_t bits;
  std::memcpy(&bits, &level, sizeof bits);
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(bits));
  StateLock lock;
  WriteText(device + ".level", text);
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
    if (ReadText(device + ".before-write", text, sizeof text)) {
      const uint32_t bits = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
      float level;
      std::memcpy(&level, &bits, sizeof level);
      return level;
    }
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

  static void Read(Snapshots* devices, Defaults* defaults) {
    StateLock lock;
    for (const DeviceInfo& device : kDevices) {
      (*devices)[&device] = {ReadState(device), ReadName(device), ReadLevel(device.key),
                             ReadCount(std::string(device.key) + ".mute")};
    }
    *defaults = {DefaultDevice(eRender), DefaultDevice(eCapture)};
  }

  // Under mutex_. The first reading is taken here, so that a change made
  // after the registration returns is told.
  void StartIfFirst() {
    if (thread_.joinable()) return;
    Read(&devices_, &defaults_);
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE changed = CreateEventA(nullptr, FALSE, FALSE, kChangedEventName);
    thread_ = std::thread([this, stop = stop_, changed] { Serve(stop, changed); });
  }

  void StopIfLast() {
    std::thread ending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!clients_.empty() || !volumeCallbacks_.empty() || !thread_.joinable()) return;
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
    }
    for (auto* callback : dropped) callback->Release();
    if (any) StopIfLast();
  }

  // Notification thread: compares a new reading with the last and calls the
  // callbacks for each difference.
  void Tell() {
    DropOutlived();
    Snapshots now;
    Defaults nowDefaults;
    Read(&now, &nowDefaults);
    std::vector<IMMNotificationClient*> clients;
    std::vector<std::pair<const DeviceInfo*, IAudioEndpointVolumeCallback*>> callbacks;
    Snapshots before;
    Defaults beforeDefaults;
    std::map<const DeviceInfo*, GUID> contexts;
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
    for (auto& entry : callbacks) entry.second->Release();
    if (clientCalls > 0) AddToCount("client-calls", clientCalls);
  }

  std::mutex mutex_;
  // Held while clients are called, and by an unregistering, which thus
  // waits for the calls; recursive for an unregistering from a callback.
  std::recursive_mutex calling_;
  std::vector<IMMNotificationClient*> clients_;
  std::map<const void*, long> generations_;  // of each registration, by callback
  std::vector<std::pair<const DeviceInfo*, IAudioEndpointVolumeCallback*>> volumeCallbacks_;
  std::map<const DeviceInfo*, GUID> contexts_;
  Snapshots devices_;
  Defaults defaults_ = {nullptr, nullptr};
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
    if (!IsEqualIID(iid, kIidIAudioEndpointVolume)) return E_NOINTERFACE;
    if (context != CLSCTX_INPROC_SERVER || parameters != nullptr) return E_INVALIDARG;
    if (Exists("activate-fails")) return E_NOINTERFACE;
    if (ReadState(*device_) != DEVICE_STATE_ACTIVE) return kDeviceInvalidated;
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
