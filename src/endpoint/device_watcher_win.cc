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
//
// Core Audio tells a client nothing when the audio service restarts: the
// objects from before only fail, with AUDCLNT_E_SERVICE_NOT_RUNNING or, from
// the volume control of a device that is still there,
// AUDCLNT_E_DEVICE_INVALIDATED, and their callbacks stop. So once a second
// the thread makes one call on an object it holds. When the service is gone
// it says so, builds everything anew with a growing pause, and then reports
// every device again.
#include <algorithm>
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

// How long watch() waits for Core Audio's registrations and first listing.
constexpr DWORD kStartLimit = 2000;
// How long a close waits for the thread to unregister and end.
constexpr DWORD kCloseLimit = 2000;
// How often the thread checks that the audio service still serves it.
constexpr ULONGLONG kProbePeriod = 1000;
constexpr DWORD kFirstRetryPause = 100;
constexpr DWORD kLongestRetryPause = 2000;

using Kind = DeviceChange::Kind;

// What a callback saw, for the watcher thread to act on.
struct Notice {
  enum class Type { DevicesChanged, DefaultChanged, NameChanged, VolumeChanged };
  Type type;
  std::wstring id;                       // the device's; for DefaultChanged the new default's, empty when none
  DeviceKind kind = DeviceKind::Output;  // DefaultChanged
  float level = 0.0f;                    // VolumeChanged
  bool muted = false;                    // VolumeChanged
  unsigned session = 0;                  // of the registration that posted it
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

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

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

  // Watcher thread. Sleeps until something is posted, the stop, or
  // `timeout` ms; false on the stop.
  bool Take(std::deque<Notice>* notices, DWORD timeout) {
    WaitForSingleObject(wake_, timeout);
    std::lock_guard<std::mutex> lock(mutex_);
    notices->swap(notices_);
    notices_.clear();
    return !stopping_;
  }

  // Watcher thread. Sleeps `ms` unless the stop comes first; false then.
  // What is posted meanwhile comes from registrations that are gone.
  bool Pause(DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        notices_.clear();
      }
      const ULONGLONG now = GetTickCount64();
      if (now >= end) return true;
      WaitForSingleObject(wake_, static_cast<DWORD>(end - now));
    }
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
  Callback(std::shared_ptr<Inbox> inbox, unsigned session) : inbox_(std::move(inbox)), session_(session) {}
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
  void Post(Notice notice) {
    notice.session = session_;
    inbox_->Post(std::move(notice));
  }

 private:
  const std::shared_ptr<Inbox> inbox_;
  const unsigned session_;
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
    Post({Notice::Type::DefaultChanged, id == nullptr ? std::wstring() : std::wstring(id),
          flow == eRender ? DeviceKind::Output : DeviceKind::Input});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override {
    if (id != nullptr && IsEqualGUID(key.fmtid, kFriendlyNameKey.fmtid) && key.pid == kFriendlyNameKey.pid) {
      Post({Notice::Type::NameChanged, id});
    }
    return S_OK;
  }

 private:
  HRESULT Devices(LPCWSTR id) {
    if (id != nullptr) Post({Notice::Type::DevicesChanged, id});
    return S_OK;
  }
};

// Threads of Core Audio: posts the new level and mute of one endpoint.
class VolumeClient final : public Callback<IAudioEndpointVolumeCallback, kIidIAudioEndpointVolumeCallback> {
 public:
  VolumeClient(std::shared_ptr<Inbox> inbox, unsigned session, std::wstring id)
      : Callback(std::move(inbox), session), id_(std::move(id)) {}

  HRESULT STDMETHODCALLTYPE OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA data) override {
    if (data == nullptr) return E_POINTER;
    Post({Notice::Type::VolumeChanged, id_, DeviceKind::Output, data->fMasterVolume, data->bMuted != FALSE});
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

// Everything the thread holds in its apartment for one life of the
// watching; `session` tells its registrations' notices from older ones.
// Watcher thread only.
class Session {
 public:
  Session(IMMDeviceEnumerator* enumerator, std::shared_ptr<Inbox> inbox, unsigned session, DeviceChangeSink& sink)
      : enumerator_(enumerator), inbox_(std::move(inbox)), session_(session), sink_(sink) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    while (!tracked_.empty()) Untrack(tracked_.size() - 1);
    if (client_ && FAILED(enumerator_->UnregisterEndpointNotificationCallback(client_.get()))) {
      // Windows holds no reference to the client and may go on calling it:
      // it stays alive for good rather than be called in freed memory.
      client_.Leak();
    }
  }

  // Registers first and lists after, so that nothing falls between; what
  // comes twice is told once.
  bool Begin() {
    ComRef<EndpointClient> client(new EndpointClient(inbox_, session_));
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

  // Every device, as after a return of the service.
  void TellEvery() {
    for (const Tracked& tracked : tracked_) Tell(Kind::Added, tracked.state);
  }

  // Whether the audio service still serves this session. A restart ends
  // every object from before without a word, so this makes one call on one
  // of them: the volume control of a tracked endpoint, or the enumerator
  // when none is tracked.
  bool Alive() {
    ComRef<IMMDevice> device;
    if (tracked_.empty()) {
      return enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, device.Slot()) != kServiceNotRunning;
    }
    const std::wstring id = tracked_.front().id;
    BOOL muted = FALSE;
    const HRESULT answer = tracked_.front().volume->GetMute(&muted);
    if (answer == kServiceNotRunning) return false;
    if (answer != kDeviceInvalidated) return true;
    // The device went, or the service behind its control restarted.
    const HRESULT found = enumerator_->GetDevice(id.c_str(), device.Slot());
    if (found == kServiceNotRunning || (SUCCEEDED(found) && device && IsActive(device.get()))) return false;
    Recheck(id);
    return true;
  }

  void Handle(const Notice& notice) {
    if (notice.session != session_) return;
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
    ComRef<VolumeClient> client(new VolumeClient(inbox_, session_, tracked.id));
    if (SUCCEEDED(tracked.volume->RegisterControlChangeNotify(client.get()))) tracked.client = std::move(client);
    tracked_.push_back(std::move(tracked));
    return &tracked_.back();
  }

  void Untrack(size_t index) {
    Tracked& tracked = tracked_[index];
    if (tracked.client && FAILED(tracked.volume->UnregisterControlChangeNotify(tracked.client.get()))) {
      // Still registered, so it may still be called: kept alive for good.
      tracked.client.Leak();
    }
    tracked_.erase(tracked_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  void Tell(Kind kind, const DeviceState& state) { sink_.OnChange({kind, state}); }

  // Whether the endpoint is active now decides: a new one is added, a
  // tracked one that is not is removed.
  void Recheck(const std::wstring& id) {
    ComRef<IMMDevice> device = Open(id);
    const bool active = device && IsActive(device.get());
    Tracked* tracked = Find(id);
    if (active && tracked == nullptr) {
      // Whether it is the default is read afresh: that notice may still be on its way.
      Tracked* added = Track(device.get(), ReadDefaultIds(enumerator_));
      if (added == nullptr) return;
      const DeviceState state = added->state;
      // Then the move is told now, in the order a notice that came first
      // tells it; the notice, when it comes, finds nothing left to do.
      const bool movesDefault = state.isDefault && DefaultOf(state.kind) != id;
      if (movesDefault) MarkDefault(state.kind, id);
      Tell(Kind::Added, state);
      if (movesDefault) Tell(Kind::DefaultChanged, state);
    } else if (!active && tracked != nullptr) {
      const DeviceState last = tracked->state;
      Untrack(static_cast<size_t>(tracked - tracked_.data()));
      Tell(Kind::Removed, last);
    }
  }

  std::wstring& DefaultOf(DeviceKind kind) { return kind == DeviceKind::Output ? defaults_.output : defaults_.input; }

  // Makes `id` the default of its kind. The device that was the default is
  // reported, as changed, before the new one is, so that a copy of the list
  // that follows the changes never holds two defaults.
  void MarkDefault(DeviceKind kind, const std::wstring& id) {
    DefaultOf(kind) = id;
    for (Tracked& tracked : tracked_) {
      if (tracked.state.kind != kind) continue;
      const bool was = tracked.state.isDefault;
      tracked.state.isDefault = tracked.id == id;
      if (was && !tracked.state.isDefault) Tell(Kind::Changed, tracked.state);
    }
  }

  void NewDefault(DeviceKind kind, const std::wstring& id) {
    if (DefaultOf(kind) == id) return;
    MarkDefault(kind, id);
    if (id.empty()) return;
    if (Find(id) == nullptr) Recheck(id);
    if (Tracked* chosen = Find(id)) Tell(Kind::DefaultChanged, chosen->state);
  }

  void Rename(const std::wstring& id) {
    Tracked* tracked = Find(id);
    ComRef<IMMDevice> device = tracked == nullptr ? ComRef<IMMDevice>() : Open(id);
    std::string name;
    if (!device || !ReadFriendlyName(device.get(), &name) || name == tracked->state.name) return;
    tracked->state.name = std::move(name);
    Tell(Kind::Changed, tracked->state);
  }

  void NewVolume(const std::wstring& id, float level, bool muted) {
    Tracked* tracked = Find(id);
    if (tracked == nullptr || (tracked->state.level == level && tracked->state.muted == muted)) return;
    tracked->state.level = level;
    tracked->state.muted = muted;
    Tell(Kind::Changed, tracked->state);
  }

  IMMDeviceEnumerator* const enumerator_;
  const std::shared_ptr<Inbox> inbox_;
  const unsigned session_;
  DeviceChangeSink& sink_;
  ComRef<EndpointClient> client_;
  DefaultIds defaults_;
  std::vector<Tracked> tracked_;
};

// The way from the watcher thread to the application's sink, and what the
// start and the thread agree on. The thread may outlive the watcher: a close
// that cannot wait for it cuts the sink off.
class Reports final : public DeviceChangeSink {
 public:
  Reports(DeviceChangeSink& sink, HANDLE settled) : sink_(&sink), settledEvent_(settled) {}

  // Watcher thread.
  void OnChange(const DeviceChange& change) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sink_ != nullptr) sink_->OnChange(change);
  }

  // Watcher thread: the audio service cannot be had. Told once until it is
  // back.
  void Lost() {
    std::lock_guard<std::mutex> lock(mutex_);
    TellLost();
  }

  // Watcher thread: the watching works. True when a loss was told, so the
  // return is told now and every device must follow.
  bool Back() {
    std::lock_guard<std::mutex> lock(mutex_);
    Settle();
    if (!lost_) return false;
    lost_ = false;
    if (sink_ != nullptr) sink_->OnChange({Kind::ServerBack, DeviceState()});
    return true;
  }

  // The starting thread: waits until the thread is watching or has found
  // the service missing, within the limit. A start that does not finish in
  // time counts as a loss, and its return follows when it does finish.
  void AwaitStart() {
    if (WaitForSingleObject(settledEvent_, kStartLimit) == WAIT_OBJECT_0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!settled_) TellLost();
  }

  // A close that leaves the thread behind: nothing is told from then on.
  void CutOff() {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = nullptr;
  }

 private:
  // Under mutex_.
  void TellLost() {
    Settle();
    if (lost_) return;
    lost_ = true;
    if (sink_ != nullptr) sink_->OnChange({Kind::ServerLost, DeviceState()});
  }
  void Settle() {
    settled_ = true;
    SetEvent(settledEvent_);
  }

  std::mutex mutex_;
  DeviceChangeSink* sink_;
  const HANDLE settledEvent_;
  bool settled_ = false;
  bool lost_ = false;
};

// What the watcher and its thread share; the thread holds a share, so that
// it may end after the watcher.
struct Watching {
  explicit Watching(DeviceChangeSink& sink)
      : inbox(std::make_shared<Inbox>()),
        settled(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        ended(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        reports(sink, settled) {}
  ~Watching() {
    if (settled != nullptr) CloseHandle(settled);
    if (ended != nullptr) CloseHandle(ended);
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

  bool Ready() const { return inbox->Ready() && settled != nullptr && ended != nullptr; }

  const std::shared_ptr<Inbox> inbox;
  const HANDLE settled;  // the start may return
  const HANDLE ended;    // the thread is done with COM
  Reports reports;
};

enum class End { Stopped, Lost };

// Watcher thread. One life of the watching: a new enumerator, the
// registrations and the list, then the notices, until the stop or until the
// service is lost. `*watched` tells whether it got as far as watching.
End WatchOnce(Watching& watching, unsigned session, bool* watched) {
  ComRef<IMMDeviceEnumerator> enumerator = CreateEnumerator();
  if (!enumerator) return End::Lost;
  Session current(enumerator.get(), watching.inbox, session, watching.reports);
  if (!current.Begin()) return End::Lost;
  *watched = true;
  if (watching.reports.Back()) current.TellEvery();
  std::deque<Notice> notices;
  ULONGLONG nextProbe = GetTickCount64() + kProbePeriod;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (!watching.inbox->Take(&notices, nextProbe > now ? static_cast<DWORD>(nextProbe - now) : 0)) {
      return End::Stopped;
    }
    for (const Notice& notice : notices) current.Handle(notice);
    notices.clear();
    if (GetTickCount64() >= nextProbe) {
      if (!current.Alive()) return End::Lost;
      nextProbe = GetTickCount64() + kProbePeriod;
    }
  }
}

// Watcher thread: watches until the stop, and builds everything anew each
// time the service is lost.
void Run(Watching& watching) {
  {
    ComApartment com(COINIT_MULTITHREADED);
    DWORD pause = kFirstRetryPause;
    for (unsigned session = 1;; ++session) {
      bool watched = false;
      if (WatchOnce(watching, session, &watched) == End::Stopped || watching.inbox->Stopping()) break;
      watching.reports.Lost();
      if (watched) pause = kFirstRetryPause;
      if (!watching.inbox->Pause(pause)) break;
      pause = std::min(pause * 2, kLongestRetryPause);
    }
  }
  SetEvent(watching.ended);
}

class CoreAudioWatcher final : public DeviceWatcher {
 public:
  // Returns once the thread has registered its callbacks and read the
  // devices, or found that it cannot, or after the start's limit: a change
  // made after that is told.
  explicit CoreAudioWatcher(std::shared_ptr<Watching> watching)
      : watching_(std::move(watching)), thread_([shared = watching_] { Run(*shared); }) {
    watching_->reports.AwaitStart();
  }

  ~CoreAudioWatcher() override {
    watching_->inbox->Stop();
    if (WaitForSingleObject(watching_->ended, kCloseLimit) == WAIT_OBJECT_0) {
      thread_.join();
      return;
    }
    // Held in a call of Core Audio's: the thread ends by itself once that
    // returns, unregistering what it made, and tells nothing more.
    watching_->reports.CutOff();
    thread_.detach();
  }

 private:
  const std::shared_ptr<Watching> watching_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceWatcher> DeviceWatcher::Start(DeviceChangeSink& sink) {
  try {
    auto watching = std::make_shared<Watching>(sink);
    if (!watching->Ready()) return nullptr;
    return std::make_unique<CoreAudioWatcher>(std::move(watching));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace volknob
