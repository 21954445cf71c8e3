// Changes of the Core Audio endpoints, as Windows tells them.
//
// The watcher's thread (core_audio_watch_win.h) has its own COM apartment
// (the multithreaded one) and its own enumerator. It registers an
// IMMNotificationClient for devices coming and going, the default switching
// and the friendly name, and an IAudioEndpointVolumeCallback on the volume
// control of every active endpoint. Windows calls those on threads of its
// own; they only post a notice to the watcher's inbox and wake it. The
// watcher thread sleeps on that wake-up, does every COM call and every call
// of the sink itself, in order, and when stopped unregisters everything and
// releases every object before its apartment ends. Once a second it checks,
// on the volume control of a tracked endpoint, that the audio service still
// serves it.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core_audio/core_audio_watch_win.h"
#include "core_audio/core_audio_win.h"
#include "devices/device_watcher.h"

namespace volknob {
namespace {

constexpr IID kIidIAudioEndpointVolumeCallback = {
    0x657804fa, 0xd6ad, 0x4496, {0x8a, 0x60, 0x35, 0x27, 0x52, 0xaf, 0x4f, 0x89}};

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

// Threads of Core Audio: posts the new level and mute of one endpoint.
class VolumeClient final : public Callback<IAudioEndpointVolumeCallback, kIidIAudioEndpointVolumeCallback, Notice> {
 public:
  VolumeClient(std::shared_ptr<Inbox<Notice>> inbox, unsigned session, std::wstring id)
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
class EndpointsLife {
 public:
  using Notice = volknob::Notice;
  using Change = DeviceChange;
  using Sink = DeviceChangeSink;
  using Watcher = DeviceWatcher;

  EndpointsLife(IMMDeviceEnumerator* enumerator, std::shared_ptr<Inbox<Notice>> inbox, unsigned session,
                DeviceChangeSink& sink)
      : enumerator_(enumerator), inbox_(std::move(inbox)), session_(session), sink_(sink), registration_(enumerator) {}
  EndpointsLife(const EndpointsLife&) = delete;
  EndpointsLife& operator=(const EndpointsLife&) = delete;

  // The volume callbacks' registrations end before the enumerator's, which
  // ends with registration_.
  ~EndpointsLife() {
    while (!tracked_.empty()) Untrack(tracked_.size() - 1);
  }

  // Registers first and lists after, so that nothing falls between; what
  // comes twice is told once.
  bool Begin() {
    if (!registration_.Register(inbox_, session_)) return false;
    defaults_ = ReadDefaultIds(enumerator_);
    for (const EDataFlow flow : {eRender, eCapture}) {
      const bool listed = ForEachActiveEndpoint(enumerator_, flow, [this](IMMDevice* device) {
        Track(device, defaults_);
        return true;
      });
      if (!listed) return false;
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
    if (tracked_.empty()) return EnumeratorServes(enumerator_);
    const std::wstring id = tracked_.front().id;
    BOOL muted = FALSE;
    const ServiceProbe probe = Judge(enumerator_, id, tracked_.front().volume->GetMute(&muted));
    if (probe == ServiceProbe::DeviceGone) Recheck(id);
    return probe != ServiceProbe::Lost;
  }

  bool Handle(const Notice& notice) {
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
    return true;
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
  const std::shared_ptr<Inbox<Notice>> inbox_;
  const unsigned session_;
  DeviceChangeSink& sink_;
  EndpointRegistration<Notice> registration_;
  DefaultIds defaults_;
  std::vector<Tracked> tracked_;
};

}  // namespace

std::unique_ptr<DeviceWatcher> DeviceWatcher::Start(DeviceChangeSink& sink) {
  return StartCoreAudioWatcher<EndpointsLife>(sink);
}

}  // namespace volknob
