// Changes of the Core Audio endpoints, as Windows tells them.
//
// The watcher's thread has its own COM apartment (the multithreaded one) and
// its own enumerator. It registers an IMMNotificationClient for devices
// coming and going, the default switching and the friendly name, and an
// IAudioEndpointVolumeCallback on the volume control of every active
// endpoint. Windows calls those on threads of its own; they only post a
// notice to the watcher's inbox and wake it. The watcher thread sleeps on
// that wake-up, does every COM call and every call of the sink itself, in
// order, and when stopped unregisters everything and releases every object
// before its apartment ends.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "endpoint/core_audio_win.h"
#include "endpoint/device_watcher.h"

namespace volknob {
namespace {

constexpr IID kIidIMMNotificationClient = {
    0x7991eec9, 0x7e89, 0x4d85, {0x83, 0x90, 0x6c, 0x70, 0x3c, 0xec, 0x60, 0xc0}};
constexpr IID kIidIAudioEndpointVolumeCallback = {
    0x657804fa, 0xd6ad, 0x4496, {0x8a, 0x60, 0x35, 0x27, 0x52, 0xaf, 0x4f, 0x89}};

// What a callback saw, for the watcher thread to act on.
struct Notice {
  enum class Type { DevicesChanged, DefaultChanged, NameChanged, VolumeChanged };
  Type type;
  std::wstring id;                       // the device's; for DefaultChanged the new default's, empty when none
  DeviceKind kind = DeviceKind::Output;  // DefaultChanged
  float level = 0.0f;                    // VolumeChanged
  bool muted = false;                    // VolumeChanged
};

// Shared by the callbacks and the watcher thread; it outlives both, so a
// callback that Windows makes late finds it still there.
class Inbox {
 public:
  Inbox() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Inbox() {
    if (wake_ != nullptr) CloseHandle(wake_);
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  bool Ready() const { return wake_ != nullptr; }

  // Any thread.
  void Post(Notice notice) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    notices_.push_back(std::move(notice));
    SetEvent(wake_);
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    notices_.clear();
    SetEvent(wake_);
  }

  // Watcher thread. Sleeps until something is posted or the stop; false then.
  bool Take(std::deque<Notice>* notices) {
    WaitForSingleObject(wake_, INFINITE);
    std::lock_guard<std::mutex> lock(mutex_);
    notices->swap(notices_);
    notices_.clear();
    return !stopping_;
  }

 private:
  HANDLE wake_;
  std::mutex mutex_;
  std::deque<Notice> notices_;
  bool stopping_ = false;
};

// The COM reference count of the two callback objects.
template <typename Interface, const IID& kIid>
class Callback : public Interface {
 public:
  explicit Callback(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  virtual ~Callback() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(riid, kIidIUnknown) || IsEqualIID(riid, kIid)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 protected:
  const std::shared_ptr<Inbox> inbox_;

 private:
  LONG references_ = 1;
};

// Threads of Core Audio: every method only posts.
class EndpointClient final : public Callback<IMMNotificationClient, kIidIMMNotificationClient> {
 public:
  using Callback::Callback;

  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD) override { return Devices(id); }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override { return Devices(id); }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override { return Devices(id); }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
    if (role != eConsole || (flow != eRender && flow != eCapture)) return S_OK;
    inbox_->Post({Notice::Type::DefaultChanged, id == nullptr ? std::wstring() : std::wstring(id),
                  flow == eRender ? DeviceKind::Output : DeviceKind::Input});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override {
    if (id != nullptr && IsEqualGUID(key.fmtid, kFriendlyNameKey.fmtid) && key.pid == kFriendlyNameKey.pid) {
      inbox_->Post({Notice::Type::NameChanged, id});
    }
    return S_OK;
  }

 private:
  HRESULT Devices(LPCWSTR id) {
    if (id != nullptr) inbox_->Post({Notice::Type::DevicesChanged, id});
    return S_OK;
  }
};

// Threads of Core Audio: posts the new level and mute of one endpoint.
class VolumeClient final : public Callback<IAudioEndpointVolumeCallback, kIidIAudioEndpointVolumeCallback> {
 public:
  VolumeClient(std::shared_ptr<Inbox> inbox, std::wstring id) : Callback(std::move(inbox)), id_(std::move(id)) {}

  HRESULT STDMETHODCALLTYPE OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA data) override {
    if (data == nullptr) return E_POINTER;
    inbox_->Post({Notice::Type::VolumeChanged, id_, DeviceKind::Output, data->fMasterVolume, data->bMuted != FALSE});
    return S_OK;
  }

 private:
  const std::wstring id_;
};

// One active endpoint as the watcher knows it, with its registration.
struct Tracked {
  std::wstring id;
  DeviceState state;
  ComRef<IAudioEndpointVolume> volume;
  ComRef<VolumeClient> client;
};

// Everything the watcher thread holds in its apartment. Watcher thread only.
class Session {
 public:
  Session(IMMDeviceEnumerator* enumerator, std::shared_ptr<Inbox> inbox, DeviceChangeSink& sink)
      : enumerator_(enumerator), inbox_(std::move(inbox)), sink_(sink) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    while (!tracked_.empty()) Untrack(tracked_.size() - 1);
    if (client_) enumerator_->UnregisterEndpointNotificationCallback(client_.get());
  }

  // Registers first and lists after, so that nothing falls between; what
  // comes twice is told once.
  bool Begin() {
    ComRef<EndpointClient> client(new EndpointClient(inbox_));
    if (FAILED(enumerator_->RegisterEndpointNotificationCallback(client.get()))) return false;
    client_ = std::move(client);
    defaults_ = ReadDefaultIds(enumerator_);
    for (const EDataFlow flow : {eRender, eCapture}) {
      ComRef<IMMDeviceCollection> collection;
      UINT count = 0;
      if (FAILED(enumerator_->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.Slot())) || !collection ||
          FAILED(collection->GetCount(&count))) {
        return false;
      }
      for (UINT i = 0; i < count; ++i) {
        ComRef<IMMDevice> device;
        if (SUCCEEDED(collection->Item(i, device.Slot())) && device) Track(device.get(), defaults_);
      }
    }
    return true;
  }

  void Handle(const Notice& notice) {
    switch (notice.type) {
      case Notice::Type::DevicesChanged:
        Recheck(notice.id);
        break;
      case Notice::Type::DefaultChanged:
        NewDefault(notice.kind, notice.id);
        break;
      case Notice::Type::NameChanged:
        Rename(notice.id);
        break;
      case Notice::Type::VolumeChanged:
        NewVolume(notice.id, notice.level, notice.muted);
        break;
    }
  }

 private:
  Tracked* Find(const std::wstring& id) {
    for (Tracked& tracked : tracked_) {
      if (tracked.id == id) return &tracked;
    }
    return nullptr;
  }

  ComRef<IMMDevice> Open(const std::wstring& id) {
    ComRef<IMMDevice> device;
    if (FAILED(enumerator_->GetDevice(id.c_str(), device.Slot()))) device.Reset();
    return device;
  }

  // Starts tracking an active endpoint: its state, and a volume callback.
  Tracked* Track(IMMDevice* device, const DefaultIds& defaults) {
    Tracked tracked;
    tracked.id = IdOf(device);
    if (tracked.id.empty() || Find(tracked.id) != nullptr || !ReadEndpoint(device, defaults, &tracked.state) ||
        FAILED(device->Activate(kIidIAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr, tracked.volume.VoidSlot())) ||
        !tracked.volume) {
      return nullptr;
    }
    ComRef<VolumeClient> client(new VolumeClient(inbox_, tracked.id));
    if (SUCCEEDED(tracked.volume->RegisterControlChangeNotify(client.get()))) tracked.client = std::move(client);
    tracked_.push_back(std::move(tracked));
    return &tracked_.back();
  }

  void Untrack(size_t index) {
    Tracked& tracked = tracked_[index];
    if (tracked.client) tracked.volume->UnregisterControlChangeNotify(tracked.client.get());
    tracked_.erase(tracked_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  void Tell(DeviceChange::Kind kind, const DeviceState& state) { sink_.OnChange({kind, state}); }

  // Whether the endpoint is active now decides: a new one is added, a
  // tracked one that is not is removed.
  void Recheck(const std::wstring& id) {
    ComRef<IMMDevice> device = Open(id);
    const bool active = device && IsActive(device.get());
    Tracked* tracked = Find(id);
    if (active && tracked == nullptr) {
      // Whether it is the default is read afresh: that notice may still be on its way.
      if (Tracked* added = Track(device.get(), ReadDefaultIds(enumerator_)))
        Tell(DeviceChange::Kind::Added, added->state);
    } else if (!active && tracked != nullptr) {
      const DeviceState last = tracked->state;
      Untrack(static_cast<size_t>(tracked - tracked_.data()));
      Tell(DeviceChange::Kind::Removed, last);
    }
  }

  void NewDefault(DeviceKind kind, const std::wstring& id) {
    std::wstring& current = kind == DeviceKind::Output ? defaults_.output : defaults_.input;
    if (current == id) return;
    current = id;
    for (Tracked& tracked : tracked_) {
      if (tracked.state.kind == kind) tracked.state.isDefault = tracked.id == id;
    }
    if (id.empty()) return;
    if (Find(id) == nullptr) Recheck(id);
    if (Tracked* chosen = Find(id)) Tell(DeviceChange::Kind::DefaultChanged, chosen->state);
  }

  void Rename(const std::wstring& id) {
    Tracked* tracked = Find(id);
    ComRef<IMMDevice> device = tracked == nullptr ? ComRef<IMMDevice>() : Open(id);
    std::string name;
    if (!device || !ReadFriendlyName(device.get(), &name) || name == tracked->state.name) return;
    tracked->state.name = std::move(name);
    Tell(DeviceChange::Kind::Changed, tracked->state);
  }

  void NewVolume(const std::wstring& id, float level, bool muted) {
    Tracked* tracked = Find(id);
    if (tracked == nullptr || (tracked->state.level == level && tracked->state.muted == muted)) return;
    tracked->state.level = level;
    tracked->state.muted = muted;
    Tell(DeviceChange::Kind::Changed, tracked->state);
  }

  IMMDeviceEnumerator* const enumerator_;
  const std::shared_ptr<Inbox> inbox_;
  DeviceChangeSink& sink_;
  ComRef<EndpointClient> client_;
  DefaultIds defaults_;
  std::vector<Tracked> tracked_;
};

class CoreAudioWatcher final : public DeviceWatcher {
 public:
  // Returns once the thread has registered its callbacks and read the
  // devices, or found that it cannot: a change made after that is told.
  CoreAudioWatcher(DeviceChangeSink& sink, std::shared_ptr<Inbox> inbox, HANDLE started)
      : inbox_(std::move(inbox)), started_(started), thread_([this, &sink] { Run(sink); }) {
    WaitForSingleObject(started_, INFINITE);
  }

  ~CoreAudioWatcher() override {
    inbox_->Stop();
    thread_.join();
    CloseHandle(started_);
  }

 private:
  // Watcher thread.
  void Run(DeviceChangeSink& sink) {
    ComApartment com(COINIT_MULTITHREADED);
    ComRef<IMMDeviceEnumerator> enumerator = CreateEnumerator();
    std::deque<Notice> notices;
    if (enumerator) {
      Session session(enumerator.get(), inbox_, sink);
      if (session.Begin()) {
        SetEvent(started_);
        while (inbox_->Take(&notices)) {
          for (const Notice& notice : notices) session.Handle(notice);
          notices.clear();
        }
        return;
      }
    }
    // Without Core Audio there is nothing to watch until the stop.
    SetEvent(started_);
    sink.OnChange({DeviceChange::Kind::ServerLost, DeviceState()});
    while (inbox_->Take(&notices)) notices.clear();
  }

  const std::shared_ptr<Inbox> inbox_;
  const HANDLE started_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceWatcher> DeviceWatcher::Start(DeviceChangeSink& sink) {
  try {
    auto inbox = std::make_shared<Inbox>();
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!inbox->Ready() || started == nullptr) {
      if (started != nullptr) CloseHandle(started);
      return nullptr;
    }
    try {
      return std::make_unique<CoreAudioWatcher>(sink, std::move(inbox), started);
    } catch (const std::exception&) {
      CloseHandle(started);
      return nullptr;
    }
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace volknob
