// src/core_audio is the Windows Core Audio client that the endpoint and the
// APIs above share: COM helpers and endpoints (core_audio_win), sessions
// (core_audio_sessions_win) and the watch thread (this file).
//
// What the device watcher and the application watcher share of watching
// Windows Core Audio: the inbox through which Windows' callbacks hand their
// notices to the watcher thread, the reference count of those callbacks,
// the IMMNotificationClient for endpoints coming and going and its
// registration, the listing of the active endpoints, the check that the
// audio service still serves, and the watcher thread itself with its
// bounded start and close and its rebuilding after the service is lost.
//
// A watcher is made of a Life class, one life of the watching in the
// thread's apartment, which provides:
//   using Notice, Change, Sink, Watcher;  // Notice: {type, id, kind, ..., unsigned session}
//   Life(IMMDeviceEnumerator*, std::shared_ptr<Inbox<Notice>>, unsigned session, Sink&);
//   bool Begin();        // registers, then lists; false when the service cannot be had
//   void TellEvery();    // every item as Added, after a return of the service
//   bool Handle(const Notice&);  // false when the service is gone
//   bool Alive();        // the once-a-second check of the service
// Core Audio tells a client nothing when the audio service restarts: the
// objects from before only fail, with AUDCLNT_E_SERVICE_NOT_RUNNING or, from
// an object of a device that is still there, AUDCLNT_E_DEVICE_INVALIDATED,
// and their callbacks stop. So once a second the thread has the life make
// one call on an object it holds. When the service is gone it says so,
// builds everything anew with a growing pause, and then reports every item
// again.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core_audio/core_audio_win.h"

namespace volknob {

constexpr IID kIidIMMNotificationClient = {
    0x7991eec9, 0x7e89, 0x4d85, {0x83, 0x90, 0x6c, 0x70, 0x3c, 0xec, 0x60, 0xc0}};

// How long watch() waits for Core Audio's registrations and first listing.
constexpr DWORD kWatchStartLimit = 2000;
// How long a close waits for the thread to unregister and end.
constexpr DWORD kWatchCloseLimit = 2000;
// How often the thread checks that the audio service still serves it.
constexpr ULONGLONG kServiceProbePeriod = 1000;
constexpr DWORD kFirstRetryPause = 100;
constexpr DWORD kLongestRetryPause = 2000;

// Shared by the callbacks and the watcher thread; it outlives both, so a
// callback that Windows makes late finds it still there.
template <typename Notice>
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
    std::deque<Notice> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      dropped.swap(notices_);
      SetEvent(wake_);
    }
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
      std::deque<Notice> dropped;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        dropped.swap(notices_);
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

// The COM reference count of a callback object that posts to an inbox.
template <typename Interface, const IID& kIid, typename Notice>
class Callback : public Interface {
 public:
  Callback(std::shared_ptr<Inbox<Notice>> inbox, unsigned session) : inbox_(std::move(inbox)), session_(session) {}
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
  const std::shared_ptr<Inbox<Notice>> inbox_;
  const unsigned session_;
  LONG references_ = 1;
};

// Threads of Core Audio: every method only posts. The Notice has the types
// DevicesChanged (`id` the device's), DefaultChanged (`id` the new
// default's, empty when none; `kind`) and NameChanged (`id`), and those
// three fields first.
template <typename Notice>
class EndpointClient final : public Callback<IMMNotificationClient, kIidIMMNotificationClient, Notice> {
 public:
  using Callback<IMMNotificationClient, kIidIMMNotificationClient, Notice>::Callback;

  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD) override { return Devices(id); }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override { return Devices(id); }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override { return Devices(id); }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
    if (role != eConsole || (flow != eRender && flow != eCapture)) return S_OK;
    this->Post({Notice::Type::DefaultChanged, id == nullptr ? std::wstring() : std::wstring(id),
                flow == eRender ? DeviceKind::Output : DeviceKind::Input});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override {
    if (id != nullptr && IsEqualGUID(key.fmtid, kFriendlyNameKey.fmtid) && key.pid == kFriendlyNameKey.pid) {
      this->Post({Notice::Type::NameChanged, id});
    }
    return S_OK;
  }

 private:
  HRESULT Devices(LPCWSTR id) {
    if (id != nullptr) this->Post({Notice::Type::DevicesChanged, id});
    return S_OK;
  }
};

// One life's EndpointClient, registered with the enumerator and
// unregistered when the life ends. Watcher thread only.
template <typename Notice>
class EndpointRegistration {
 public:
  explicit EndpointRegistration(IMMDeviceEnumerator* enumerator) : enumerator_(enumerator) {}
  ~EndpointRegistration() {
    if (client_ && FAILED(enumerator_->UnregisterEndpointNotificationCallback(client_.get()))) {
      // Windows holds no reference to the client and may go on calling it:
      // it stays alive for good rather than be called in freed memory.
      client_.Leak();
    }
  }
  EndpointRegistration(const EndpointRegistration&) = delete;
  EndpointRegistration& operator=(const EndpointRegistration&) = delete;

  bool Register(std::shared_ptr<Inbox<Notice>> inbox, unsigned session) {
    ComRef<EndpointClient<Notice>> client(new EndpointClient<Notice>(std::move(inbox), session));
    if (FAILED(enumerator_->RegisterEndpointNotificationCallback(client.get()))) return false;
    client_ = std::move(client);
    return true;
  }

 private:
  IMMDeviceEnumerator* const enumerator_;
  ComRef<EndpointClient<Notice>> client_;
};

// Calls `each` with every active endpoint of `flow` until it returns false;
// false when the list cannot be had or `each` stopped it.
template <typename Each>
bool ForEachActiveEndpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow, Each each) {
  ComRef<IMMDeviceCollection> collection;
  UINT count = 0;
  if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.Slot())) || !collection ||
      FAILED(collection->GetCount(&count))) {
    return false;
  }
  for (UINT i = 0; i < count; ++i) {
    ComRef<IMMDevice> device;
    if (SUCCEEDED(collection->Item(i, device.Slot())) && device && !each(device.get())) return false;
  }
  return true;
}

// What the answer of a call on an object of the endpoint `id` says.
enum class ServiceProbe { Serving, Lost, DeviceGone };
inline ServiceProbe Judge(IMMDeviceEnumerator* enumerator, const std::wstring& id, HRESULT answer) {
  if (answer == kServiceNotRunning) return ServiceProbe::Lost;
  if (answer != kDeviceInvalidated) return ServiceProbe::Serving;
  // The device went, or the service behind its object restarted.
  ComRef<IMMDevice> device;
  const HRESULT found = enumerator->GetDevice(id.c_str(), device.Slot());
  if (found == kServiceNotRunning || (SUCCEEDED(found) && device && IsActive(device.get()))) return ServiceProbe::Lost;
  return ServiceProbe::DeviceGone;
}
// The probe when no endpoint's object is held: the enumerator itself.
inline bool EnumeratorServes(IMMDeviceEnumerator* enumerator) {
  ComRef<IMMDevice> device;
  return enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.Slot()) != kServiceNotRunning;
}

// The way from the watcher thread to the application's sink, and what the
// start and the thread agree on. The thread may outlive the watcher: a close
// that cannot wait for it cuts the sink off.
template <typename Change, typename Sink>
class Reports final : public Sink {
 public:
  Reports(Sink& sink, HANDLE settled) : sink_(&sink), settledEvent_(settled) {}

  // Watcher thread.
  void OnChange(const Change& change) override {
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
  // return is told now and every item must follow.
  bool Back() {
    std::lock_guard<std::mutex> lock(mutex_);
    Settle();
    if (!lost_) return false;
    lost_ = false;
    if (sink_ != nullptr) sink_->OnChange({Change::Kind::ServerBack, {}});
    return true;
  }

  // The starting thread: waits until the thread is watching or has found
  // the service missing, within the limit. A start that does not finish in
  // time counts as a loss, and its return follows when it does finish.
  void AwaitStart() {
    if (WaitForSingleObject(settledEvent_, kWatchStartLimit) == WAIT_OBJECT_0) return;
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
    if (sink_ != nullptr) sink_->OnChange({Change::Kind::ServerLost, {}});
  }
  void Settle() {
    settled_ = true;
    SetEvent(settledEvent_);
  }

  std::mutex mutex_;
  Sink* sink_;
  const HANDLE settledEvent_;
  bool settled_ = false;
  bool lost_ = false;
};

// What the watcher and its thread share; the thread holds a share, so that
// it may end after the watcher.
template <typename Life>
struct Watching {
  using Notice = typename Life::Notice;
  explicit Watching(typename Life::Sink& sink)
      : inbox(std::make_shared<Inbox<Notice>>()),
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

  const std::shared_ptr<Inbox<Notice>> inbox;
  const HANDLE settled;  // the start may return
  const HANDLE ended;    // the thread is done with COM
  Reports<typename Life::Change, typename Life::Sink> reports;
};

enum class WatchEnd { Stopped, Lost };

// Watcher thread. One life of the watching: a new enumerator, the
// registrations and the list, then the notices, until the stop or until the
// service is lost. `*watched` tells whether it got as far as watching.
template <typename Life>
WatchEnd WatchOnce(Watching<Life>& watching, unsigned session, bool* watched) {
  ComRef<IMMDeviceEnumerator> enumerator = CreateEnumerator();
  if (!enumerator) return WatchEnd::Lost;
  Life current(enumerator.get(), watching.inbox, session, watching.reports);
  if (!current.Begin()) return WatchEnd::Lost;
  *watched = true;
  if (watching.reports.Back()) current.TellEvery();
  std::deque<typename Life::Notice> notices;
  ULONGLONG nextProbe = GetTickCount64() + kServiceProbePeriod;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (!watching.inbox->Take(&notices, nextProbe > now ? static_cast<DWORD>(nextProbe - now) : 0)) {
      return WatchEnd::Stopped;
    }
    bool serving = true;
    for (const auto& notice : notices) {
      if (serving && notice.session == session) serving = current.Handle(notice);
    }
    notices.clear();
    if (!serving) return WatchEnd::Lost;
    if (GetTickCount64() >= nextProbe) {
      if (!current.Alive()) return WatchEnd::Lost;
      nextProbe = GetTickCount64() + kServiceProbePeriod;
    }
  }
}

// Watcher thread: watches until the stop, and builds everything anew each
// time the service is lost.
template <typename Life>
void RunWatch(Watching<Life>& watching) {
  {
    ComApartment com(COINIT_MULTITHREADED);
    DWORD pause = kFirstRetryPause;
    for (unsigned session = 1;; ++session) {
      bool watched = false;
      if (WatchOnce(watching, session, &watched) == WatchEnd::Stopped || watching.inbox->Stopping()) break;
      watching.reports.Lost();
      if (watched) pause = kFirstRetryPause;
      if (!watching.inbox->Pause(pause)) break;
      pause = std::min(pause * 2, kLongestRetryPause);
    }
  }
  SetEvent(watching.ended);
}

template <typename Life>
class CoreAudioWatcher final : public Life::Watcher {
 public:
  // Returns once the thread has registered its callbacks and listed what
  // it watches, or found that it cannot, or after the start's limit: a
  // change made after that is told.
  explicit CoreAudioWatcher(std::shared_ptr<Watching<Life>> watching)
      : watching_(std::move(watching)), thread_([shared = watching_] { RunWatch(*shared); }) {
    watching_->reports.AwaitStart();
  }

  ~CoreAudioWatcher() override {
    watching_->inbox->Stop();
    if (WaitForSingleObject(watching_->ended, kWatchCloseLimit) == WAIT_OBJECT_0) {
      thread_.join();
      return;
    }
    // Held in a call of Core Audio's: the thread ends by itself once that
    // returns, unregistering what it made, and tells nothing more.
    watching_->reports.CutOff();
    thread_.detach();
  }

 private:
  const std::shared_ptr<Watching<Life>> watching_;
  std::thread thread_;
};

// A watcher of Life on a thread of its own; null when it cannot start.
template <typename Life>
std::unique_ptr<typename Life::Watcher> StartCoreAudioWatcher(typename Life::Sink& sink) {
  try {
    auto watching = std::make_shared<Watching<Life>>(sink);
    if (!watching->Ready()) return nullptr;
    return std::make_unique<CoreAudioWatcher<Life>>(std::move(watching));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace volknob
