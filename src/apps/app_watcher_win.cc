// src/apps is volknob/apps whole: its JavaScript boundary, the grouping of
// streams into entries (app_streams), and the directory and watcher of the
// applications with their platform files beside them (_pulse, _win).
//
// Changes of the applications' audio sessions, as Windows tells them.
//
// The watcher's thread (core_audio_watch_win.h) has its own COM apartment,
// the multithreaded one, from which alone Windows takes session
// registrations, and its own enumerator. It registers an
// IMMNotificationClient for endpoints coming and going; on every active
// render endpoint a session manager with an IAudioSessionNotification for
// new sessions, which Windows tells only once that manager has listed its
// sessions, so each manager lists them right after registering; and on
// every session that is not expired an IAudioSessionEvents. Windows calls
// those on threads of its own; they only post a notice to the watcher's
// inbox and wake it. The watcher thread reads the session afresh, keeps
// what it knows in an AppTracker, which reports only what changed of the
// entries, and when stopped unregisters everything and releases every
// object before its apartment ends.
//
// A session that expires or is disconnected is dropped. A disconnection for
// the service's shutdown ends the life at once; for the rest, once a second
// one call on a session manager tells whether the service still serves it.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apps/app_streams.h"
#include "apps/app_watcher.h"
#include "core_audio/core_audio_sessions_win.h"
#include "core_audio/core_audio_watch_win.h"

namespace volknob {
namespace {

using Kind = AppChange::Kind;

// What a callback saw, for the watcher thread to act on.
struct Notice {
  enum class Type { DevicesChanged, DefaultChanged, NameChanged, SessionCreated, SessionChanged, SessionDisconnected };
  Type type;
  std::wstring id{};                     // the endpoint's (DevicesChanged, SessionCreated)
  DeviceKind kind = DeviceKind::Output;  // DefaultChanged
  std::string key{};                     // the session's (SessionChanged, SessionDisconnected)
  AudioSessionDisconnectReason reason = DisconnectReasonDeviceRemoval;  // SessionDisconnected
  ComRef<IAudioSessionControl> control{};                               // SessionCreated
  unsigned session = 0;                                                 // of the registration that posted it
};

// Threads of Core Audio: posts each new session of one endpoint.
class SessionCreatedClient final : public Callback<IAudioSessionNotification, kIidIAudioSessionNotification, Notice> {
 public:
  SessionCreatedClient(std::shared_ptr<Inbox<Notice>> inbox, unsigned session, std::wstring endpoint)
      : Callback(std::move(inbox), session), endpoint_(std::move(endpoint)) {}

  HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* created) override {
    if (created == nullptr) return E_POINTER;
    created->AddRef();
    Notice notice{Notice::Type::SessionCreated, endpoint_};
    notice.control = ComRef<IAudioSessionControl>(created);
    Post(std::move(notice));
    return S_OK;
  }

 private:
  const std::wstring endpoint_;
};

// Threads of Core Audio: posts that one session changed, or its disconnection.
class SessionEventsClient final : public Callback<IAudioSessionEvents, kIidIAudioSessionEvents, Notice> {
 public:
  SessionEventsClient(std::shared_ptr<Inbox<Notice>> inbox, unsigned session, std::string key)
      : Callback(std::move(inbox), session), key_(std::move(key)) {}

  HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return Changed(); }
  HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR, LPCGUID) override { return Changed(); }
  HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float, BOOL, LPCGUID) override { return Changed(); }
  // A session's level is its master volume alone.
  HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD, float[], DWORD, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID, LPCGUID) override { return Changed(); }
  HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState) override { return Changed(); }
  HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason reason) override {
    Notice notice{Notice::Type::SessionDisconnected};
    notice.key = key_;
    notice.reason = reason;
    Post(std::move(notice));
    return S_OK;
  }

 private:
  HRESULT Changed() {
    Notice notice{Notice::Type::SessionChanged};
    notice.key = key_;
    Post(std::move(notice));
    return S_OK;
  }

  const std::string key_;
};

// An active render endpoint with its session manager and registration.
struct Endpoint {
  std::wstring id;
  std::string device;  // the id in UTF-8, as the entries give it
  ComRef<IAudioSessionManager2> manager;
  ComRef<SessionCreatedClient> client;
};

// A session the watcher follows, with its registration.
struct Watched {
  std::wstring endpoint;
  std::string device;
  ComRef<IAudioSessionControl2> control;
  ComRef<SessionEventsClient> events;
};

// Everything the thread holds in its apartment for one life of the
// watching; `session` tells its registrations' notices from older ones.
// Watcher thread only.
class SessionsLife {
 public:
  using Notice = volknob::Notice;
  using Change = AppChange;
  using Sink = AppChangeSink;
  using Watcher = AppWatcher;

  SessionsLife(IMMDeviceEnumerator* enumerator, std::shared_ptr<Inbox<Notice>> inbox, unsigned session,
               AppChangeSink& sink)
      : enumerator_(enumerator), inbox_(std::move(inbox)), session_(session), sink_(sink), registration_(enumerator) {}
  SessionsLife(const SessionsLife&) = delete;
  SessionsLife& operator=(const SessionsLife&) = delete;

  // The endpoints' registrations end before the enumerator's, which ends
  // with registration_.
  ~SessionsLife() {
    while (!endpoints_.empty()) Untrack(endpoints_.back().id, nullptr);
  }

  // Registers first and lists after, so that nothing falls between; what
  // comes twice is told once.
  bool Begin() {
    return registration_.Register(inbox_, session_) &&
           ForEachActiveEndpoint(enumerator_, eRender,
                                 [this](IMMDevice* device) { return Track(device, nullptr) != kServiceNotRunning; });
  }

  // Every entry, as after a return of the service.
  void TellEvery() {
    for (AppState& app : tracker_.Entries()) sink_.OnChange({Kind::Added, std::move(app)});
  }

  // Whether the audio service still serves this life: one call on the
  // session manager of a tracked endpoint, or on the enumerator when none
  // is tracked.
  bool Alive() {
    if (endpoints_.empty()) return EnumeratorServes(enumerator_);
    const std::wstring id = endpoints_.front().id;
    ComRef<IAudioSessionEnumerator> sessions;
    const ServiceProbe probe =
        Judge(enumerator_, id, endpoints_.front().manager->GetSessionEnumerator(sessions.Slot()));
    if (probe == ServiceProbe::DeviceGone) Recheck(id);
    return probe != ServiceProbe::Lost;
  }

  // False when the service has gone.
  bool Handle(const Notice& notice) {
    switch (notice.type) {
      case Notice::Type::DevicesChanged:
        Recheck(notice.id);
        break;
      case Notice::Type::DefaultChanged:
      case Notice::Type::NameChanged:
        break;
      case Notice::Type::SessionCreated:
        Created(notice.id, notice.control.get());
        break;
      case Notice::Type::SessionChanged:
        Refresh(notice.key);
        break;
      case Notice::Type::SessionDisconnected:
        if (notice.reason == DisconnectReasonServerShutdown) return false;
        Forget(notice.key, &sink_);
        break;
    }
    return true;
  }

 private:
  Endpoint* Find(const std::wstring& id) {
    for (Endpoint& endpoint : endpoints_) {
      if (endpoint.id == id) return &endpoint;
    }
    return nullptr;
  }

  // Starts tracking an active endpoint: registers for its new sessions and
  // then lists the ones it has, which also lets the registration be told.
  // Returns the service's refusal, when it refuses.
  HRESULT Track(IMMDevice* device, AppChangeSink* sink) {
    Endpoint endpoint;
    endpoint.id = IdOf(device);
    if (endpoint.id.empty() || Find(endpoint.id) != nullptr) return S_OK;
    HRESULT result = S_OK;
    endpoint.manager = SessionManagerOf(device, &result);
    if (!endpoint.manager) return result;
    endpoint.device = Utf8FromWide(endpoint.id.c_str());
    ComRef<SessionCreatedClient> client(new SessionCreatedClient(inbox_, session_, endpoint.id));
    const HRESULT registered = endpoint.manager->RegisterSessionNotification(client.get());
    if (registered == kServiceNotRunning) return registered;
    if (SUCCEEDED(registered)) endpoint.client = std::move(client);
    std::vector<SessionStream> sessions;
    const HRESULT listed = ListSessionsOf(endpoint.manager.get(), endpoint.device, &sessions);
    endpoints_.push_back(std::move(endpoint));
    if (listed == kServiceNotRunning) return listed;
    for (SessionStream& session : sessions) {
      Watch(endpoints_.back().id, endpoints_.back().device, std::move(session.control), sink);
    }
    return S_OK;
  }

  // Stops tracking an endpoint: its sessions are dropped, reported to `sink`.
  void Untrack(const std::wstring& id, AppChangeSink* sink) {
    std::vector<std::string> keys;
    for (const auto& [key, watched] : watched_) {
      if (watched.endpoint == id) keys.push_back(key);
    }
    for (const std::string& key : keys) Forget(key, sink);
    for (auto it = endpoints_.begin(); it != endpoints_.end(); ++it) {
      if (it->id != id) continue;
      if (it->client && FAILED(it->manager->UnregisterSessionNotification(it->client.get()))) {
        // Still registered, so it may still be called: kept alive for good.
        it->client.Leak();
      }
      endpoints_.erase(it);
      return;
    }
  }

  // Whether the endpoint is active now decides: a new one is tracked, its
  // sessions added; a tracked one that is not loses them.
  void Recheck(const std::wstring& id) {
    ComRef<IMMDevice> device;
    if (FAILED(enumerator_->GetDevice(id.c_str(), device.Slot()))) device.Reset();
    ComRef<IMMEndpoint> endpoint;
    EDataFlow flow = eCapture;
    const bool render = device && SUCCEEDED(device->QueryInterface(kIidIMMEndpoint, endpoint.VoidSlot())) && endpoint &&
                        SUCCEEDED(endpoint->GetDataFlow(&flow)) && flow == eRender;
    const bool active = render && IsActive(device.get());
    const bool tracked = Find(id) != nullptr;
    if (active && !tracked) Track(device.get(), &sink_);
    if (!active && tracked) Untrack(id, &sink_);
  }

  // Follows a session: registers for its events, then reads it, so that no
  // change falls between. A session that cannot be read, or has expired,
  // is not followed.
  void Watch(const std::wstring& endpoint, const std::string& device, ComRef<IAudioSessionControl2> control,
             AppChangeSink* sink) {
    AppStream stream;
    if (!control || !DescribeSession(control.get(), device, &stream)) return;
    if (watched_.count(stream.key) != 0) {
      tracker_.Put(stream, sink);
      return;
    }
    Watched watched{endpoint, device, std::move(control), ComRef<SessionEventsClient>()};
    ComRef<SessionEventsClient> events(new SessionEventsClient(inbox_, session_, stream.key));
    if (SUCCEEDED(watched.control->RegisterAudioSessionNotification(events.get()))) watched.events = std::move(events);
    // Read again: a change made before the registration took is in this reading.
    if (!DescribeSession(watched.control.get(), device, &stream)) {
      Unregister(&watched);
      return;
    }
    watched_.emplace(stream.key, std::move(watched));
    tracker_.Put(stream, sink);
  }

  void Created(const std::wstring& endpoint, IAudioSessionControl* session) {
    const Endpoint* tracked = Find(endpoint);
    if (tracked == nullptr) return;
    Watch(tracked->id, tracked->device, ControlOf(session), &sink_);
  }

  // Reads a followed session afresh; one that expired is dropped.
  void Refresh(const std::string& key) {
    const auto found = watched_.find(key);
    if (found == watched_.end()) return;
    AppStream stream;
    if (DescribeSession(found->second.control.get(), found->second.device, &stream) && stream.key == key) {
      tracker_.Put(stream, &sink_);
    } else {
      Forget(key, &sink_);
    }
  }

  // Ends the session's registration; one that stays in place keeps its client alive for good.
  void Unregister(Watched* watched) {
    if (watched->events && FAILED(watched->control->UnregisterAudioSessionNotification(watched->events.get()))) {
      watched->events.Leak();
    }
  }

  // Stops following a session, its entry reported to `sink`.
  void Forget(const std::string& key, AppChangeSink* sink) {
    const auto found = watched_.find(key);
    if (found == watched_.end()) return;
    Unregister(&found->second);
    watched_.erase(found);
    tracker_.Drop(key, sink);
  }

  IMMDeviceEnumerator* const enumerator_;
  const std::shared_ptr<Inbox<Notice>> inbox_;
  const unsigned session_;
  AppChangeSink& sink_;
  EndpointRegistration<Notice> registration_;
  std::vector<Endpoint> endpoints_;
  std::map<std::string, Watched> watched_;  // by the session's instance identifier
  AppTracker tracker_;
};

}  // namespace

std::unique_ptr<AppWatcher> AppWatcher::Start(AppChangeSink& sink) { return StartCoreAudioWatcher<SessionsLife>(sink); }

}  // namespace volknob
