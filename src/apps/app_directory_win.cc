// Every application's audio sessions on every active render endpoint,
// through Windows Core Audio's session managers.
//
// Each operation follows the device directory's COM rules
// (device_directory_win.cc): COM on the calling thread in the apartment it
// already has, or a single-threaded one for the call's length, its own
// enumerator, and every object released before the apartment ends. Each one
// lists the sessions afresh, so an entry is always what Windows has now.
#include <utility>

#include "apps/app_directory.h"
#include "apps/app_streams.h"
#include "core_audio/core_audio_sessions_win.h"

namespace volknob {
namespace {

using Status = AppDirectory::Status;

// The sessions of every active render endpoint, listed now.
Status Sessions(std::vector<SessionStream>* sessions) {
  ComRef<IMMDeviceEnumerator> enumerator = CreateEnumerator();
  if (!enumerator) return Status::Unavailable;
  return ListSessions(enumerator.get(), sessions) ? Status::Done : Status::Unavailable;
}

// Runs `operation` on the volume of every session of the entry `id`.
template <typename Operation>
Status EverySessionOf(const std::string& id, Operation operation) {
  ComApartment com(COINIT_APARTMENTTHREADED);
  std::vector<SessionStream> sessions;
  const Status listed = Sessions(&sessions);
  if (listed != Status::Done) return listed;
  // A session that ended since the listing is passed over; the entry is
  // written when one of its sessions took the write, and refused it when
  // the others all did.
  bool written = false;
  bool refused = false;
  for (const SessionStream& session : sessions) {
    if (AppEntryId(session.stream) != id) continue;
    ComRef<ISimpleAudioVolume> volume;
    if (FAILED(session.control->QueryInterface(kIidISimpleAudioVolume, volume.VoidSlot())) || !volume) continue;
    const HRESULT result = operation(volume.get());
    if (result == kServiceNotRunning) return Status::Unavailable;
    written = written || SUCCEEDED(result);
    refused = refused || (FAILED(result) && result != kDeviceInvalidated);
  }
  if (written) return Status::Done;
  return refused ? Status::WriteRefused : Status::UnknownApp;
}

class CoreAudioAppDirectory final : public AppDirectory {
 public:
  Status List(std::vector<AppState>* apps) override {
    ComApartment com(COINIT_APARTMENTTHREADED);
    std::vector<SessionStream> sessions;
    const Status listed = Sessions(&sessions);
    if (listed != Status::Done) return listed;
    std::vector<AppStream> streams;
    for (SessionStream& session : sessions) streams.push_back(std::move(session.stream));
    *apps = GroupIntoApps(streams);
    return Status::Done;
  }

  Status Read(const std::string& id, AppState* state) override {
    ComApartment com(COINIT_APARTMENTTHREADED);
    std::vector<SessionStream> sessions;
    const Status listed = Sessions(&sessions);
    if (listed != Status::Done) return listed;
    std::vector<AppStream> streams;
    for (SessionStream& session : sessions) {
      if (AppEntryId(session.stream) == id) streams.push_back(std::move(session.stream));
    }
    if (streams.empty()) return Status::UnknownApp;
    *state = GroupIntoApps(streams).front();
    return Status::Done;
  }

  // A session has one level for all its channels, so there is no balance
  // to keep.
  Status SetLevel(const std::string& id, float level) override {
    return EverySessionOf(
        id, [level](ISimpleAudioVolume* volume) { return volume->SetMasterVolume(level, &kVolknobEventContext); });
  }

  Status SetMute(const std::string& id, bool muted) override {
    return EverySessionOf(
        id, [muted](ISimpleAudioVolume* volume) { return volume->SetMute(muted, &kVolknobEventContext); });
  }

  // ISimpleAudioVolume::SetMasterVolume takes 0.0 to 1.0.
  int32_t HighestPercent() const override { return 100; }
};

}  // namespace

AppDirectory& AppDirectory::System() {
  static CoreAudioAppDirectory directory;
  return directory;
}

}  // namespace volknob
