// An in-process COM server that stands in for Core Audio's device enumerator
// (CLSID_MMDeviceEnumerator) in the Wine test prefix, where the real
// endpoint volume is a stub that neither keeps a level nor reaches a device.
//
// It has two render devices, "speakers" and "headphones", and keeps its
// state in files of the folder named by VOLKNOB_DOUBLE_DIR, so that a test
// can set and read it from any process:
//   default-device     the name of the default device (speakers when absent)
//   <device>.level     the device's master level: the float's bits as 8 hex digits
//   <device>.mute      the device's mute flag as written, a decimal integer
//   grid               when present, a number of steps N: the devices store
//                      every level written as a whole number of 1/N of full
//                      scale, rounded down, as real endpoints with 255 or
//                      32 hardware steps do (0.1 is kept as 25/255)
//   no-default-device  when present, GetDefaultAudioEndpoint answers E_NOTFOUND
//   activate-fails     when present, IMMDevice::Activate yields no interface
//   live-enumerator, live-device, live-volume
//                      objects of each kind that are alive right now
//   created-enumerator enumerators created so far
//   released-calls     calls made on an object after its last Release
// A missing counter or value file reads as its default (0; level 0.5). A
// volume object acts on the device that was the default when it was opened.
//
// The double is strict where the module's calls are fixed: the wrong data
// flow or role, class context, activation parameters or an event context
// fail the call, so a deviation shows up as a missing device or a level that
// did not change. Every method the module has no use for is E_NOTIMPL.
#include <windows.h>

#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

constexpr CLSID kClsidMMDeviceEnumerator = {
    0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
constexpr IID kIidIMMDeviceEnumerator = {0xa95664d2, 0x9614, 0x4f35, {0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6}};
constexpr IID kIidIMMDevice = {0xd666063f, 0x1587, 0x4e43, {0x81, 0xf1, 0xb9, 0x48, 0xe8, 0x07, 0x36, 0x3f}};
constexpr IID kIidIAudioEndpointVolume = {0x5cdf2c82, 0x841e, 0x4546, {0x97, 0x22, 0x0c, 0xf7, 0x40, 0x78, 0x22, 0x9a}};
constexpr IID kIidIUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidIClassFactory = {0x00000001, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);  // 0x80070490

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

long ReadCount(const std::string& name) {
  char text[32];
  return ReadText(name, text, sizeof text) ? std::strtol(text, nullptr, 10) : 0;
}

void AddToCount(const char* name, long delta) {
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

// The name of the default device: speakers when no file names one, empty
// when the file names a device the double does not have.
std::string DefaultDevice() {
  char text[32];
  if (!ReadText("default-device", text, sizeof text)) return "speakers";
  const std::string name(text, std::strcspn(text, "\r\n"));
  return name == "speakers" || name == "headphones" ? name : std::string();
}

// ---- objects --------------------------------------------------------------

LONG liveInProcess = 0;  // objects of this process, for DllCanUnloadNow
LONG serverLocks = 0;

// Reference counting shared by the three kinds. An object is never freed:
// after its last Release it stays as a husk that counts every further call,
// which a real object would answer with a crash at best.
template <typename Interface>
class Counted : public Interface {
 public:
  explicit Counted(const char* liveCounter) : liveCounter_(liveCounter) {
    InterlockedIncrement(&liveInProcess);
    AddToCount(liveCounter_, 1);
  }
  virtual ~Counted() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (Released()) return E_UNEXPECTED;
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(riid, kIidIUnknown) || IsEqualIID(riid, OwnIid())) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    if (Released()) return 0;
    return static_cast<ULONG>(InterlockedIncrement(&references_));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    if (Released()) return 0;
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) {
      AddToCount(liveCounter_, -1);
      InterlockedDecrement(&liveInProcess);
    }
    return static_cast<ULONG>(left);
  }

 protected:
  virtual const IID& OwnIid() const = 0;
  // True, and counted, when the caller uses an object it has released.
  bool Released() {
    if (InterlockedCompareExchange(&references_, 0, 0) > 0) return false;
    AddToCount("released-calls", 1);
    return true;
  }

 private:
  const char* liveCounter_;
  LONG references_ = 1;
};

#define VOLKNOB_CHECK_ALIVE()            \
  do {                                   \
    if (Released()) return E_UNEXPECTED; \
  } while (0)

class Volume final : public Counted<IAudioEndpointVolume> {
 public:
  explicit Volume(std::string device) : Counted("live-volume"), device_(std::move(device)) {}

  HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(FLOAT* level) override {
    VOLKNOB_CHECK_ALIVE();
    if (level == nullptr) return E_POINTER;
    StateLock lock;
    *level = ReadLevel(device_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(FLOAT level, LPCGUID context) override {
    VOLKNOB_CHECK_ALIVE();
    if (context != nullptr || !(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    WriteLevel(device_, OnGrid(level));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMute(WINBOOL* muted) override {
    VOLKNOB_CHECK_ALIVE();
    if (muted == nullptr) return E_POINTER;
    *muted = static_cast<WINBOOL>(ReadCount(device_ + ".mute"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetMute(WINBOOL muted, LPCGUID context) override {
    VOLKNOB_CHECK_ALIVE();
    if (context != nullptr) return E_INVALIDARG;
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(muted));
    StateLock lock;
    WriteText(device_ + ".mute", text);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterControlChangeNotify(IAudioEndpointVolumeCallback*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetChannelCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(FLOAT, LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(FLOAT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT, FLOAT, LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT, FLOAT, LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT, FLOAT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT, FLOAT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT*, UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetVolumeRange(FLOAT*, FLOAT*, FLOAT*) override { return E_NOTIMPL; }

 protected:
  const IID& OwnIid() const override { return kIidIAudioEndpointVolume; }

 private:
  const std::string device_;
};

class Device final : public Counted<IMMDevice> {
 public:
  explicit Device(std::string name) : Counted("live-device"), name_(std::move(name)) {}

  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* parameters, void** object) override {
    VOLKNOB_CHECK_ALIVE();
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualIID(iid, kIidIAudioEndpointVolume)) return E_NOINTERFACE;
    if (context != CLSCTX_INPROC_SERVER || parameters != nullptr) return E_INVALIDARG;
    if (Exists("activate-fails")) return E_NOINTERFACE;
    *object = static_cast<IAudioEndpointVolume*>(new Volume(name_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetState(DWORD*) override { return E_NOTIMPL; }

 protected:
  const IID& OwnIid() const override { return kIidIMMDevice; }

 private:
  const std::string name_;
};

class Enumerator final : public Counted<IMMDeviceEnumerator> {
 public:
  Enumerator() : Counted("live-enumerator") { AddToCount("created-enumerator", 1); }

  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
    VOLKNOB_CHECK_ALIVE();
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    if (flow != eRender || role != eConsole) return E_INVALIDARG;
    if (Exists("no-default-device")) return kNotFound;
    std::string name = DefaultDevice();
    if (name.empty()) return kNotFound;
    *device = new Device(std::move(name));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
    return E_NOTIMPL;
  }

 protected:
  const IID& OwnIid() const override { return kIidIMMDeviceEnumerator; }
};

// One static factory; it lives as long as the DLL and is not counted.
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(riid, kIidIUnknown) || IsEqualIID(riid, kIidIClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* enumerator = new Enumerator();
    const HRESULT result = enumerator->QueryInterface(riid, object);
    enumerator->Release();  // the interface asked for holds the one reference left
    return result;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      InterlockedIncrement(&serverLocks);
    } else {
      InterlockedDecrement(&serverLocks);
    }
    return S_OK;
  }
};

Factory factory;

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
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsEqualCLSID(clsid, kClsidMMDeviceEnumerator)) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(riid, object);
}

HRESULT WINAPI DllCanUnloadNow() {
  return (InterlockedCompareExchange(&liveInProcess, 0, 0) == 0 && InterlockedCompareExchange(&serverLocks, 0, 0) == 0)
             ? S_OK
             : S_FALSE;
}

}  // extern "C"
