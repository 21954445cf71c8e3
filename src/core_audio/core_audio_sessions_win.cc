// Core Audio's audio sessions as the streams of applications. Every function
// works in the caller's COM apartment and releases what it opened, apart
// from the controls it hands back.
#include "core_audio/core_audio_sessions_win.h"

#include <cwctype>
#include <utility>

namespace volknob {
namespace {

// A text that a call hands out in CoTaskMem, as UTF-8; empty when none.
template <typename Getter>
std::string TextOf(Getter get) {
  LPWSTR text = nullptr;
  if (FAILED(get(&text)) || text == nullptr) return std::string();
  std::string utf8 = Utf8FromWide(text);
  CoTaskMemFree(text);
  return utf8;
}

// The full path of the process's image; empty when it cannot be had.
std::wstring ImagePathOf(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::wstring();
  wchar_t path[MAX_PATH * 2];
  DWORD size = sizeof path / sizeof path[0];
  const bool got = QueryFullProcessImageNameW(process, 0, path, &size) != 0;
  CloseHandle(process);
  return got ? std::wstring(path, size) : std::wstring();
}

// The image's file name without its folder and without ".exe".
std::wstring BaseNameOf(const std::wstring& path) {
  std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  if (name.size() > 4) {
    std::wstring extension = name.substr(name.size() - 4);
    for (wchar_t& c : extension) c = static_cast<wchar_t>(std::towlower(c));
    if (extension == L".exe") name.resize(name.size() - 4);
  }
  return name;
}

}  // namespace

ComRef<IAudioSessionControl2> ControlOf(IAudioSessionControl* session) {
  ComRef<IAudioSessionControl2> control;
  if (session == nullptr || FAILED(session->QueryInterface(kIidIAudioSessionControl2, control.VoidSlot()))) {
    control.Reset();
  }
  return control;
}

bool DescribeSession(IAudioSessionControl2* control, const std::string& device, AppStream* stream) {
  AudioSessionState state = AudioSessionStateInactive;
  if (FAILED(control->GetState(&state)) || state == AudioSessionStateExpired) return false;
  AppStream read;
  read.key = TextOf([control](LPWSTR* text) { return control->GetSessionInstanceIdentifier(text); });
  const std::string identifier = TextOf([control](LPWSTR* text) { return control->GetSessionIdentifier(text); });
  if (read.key.empty() || identifier.empty()) return false;
  // "<endpoint>|<application>": the part after the endpoint is the same for
  // every session of one application on one endpoint.
  const size_t bar = identifier.find('|');
  read.appKey = bar == std::string::npos ? identifier : identifier.substr(bar + 1);
  read.device = device;
  DWORD pid = 0;
  // AUDCLNT_S_NO_SINGLE_PROCESS, a success, still gives no one process.
  if (control->GetProcessId(&pid) == S_OK) read.pid = pid;
  if (control->IsSystemSoundsSession() == S_OK) {
    read.name = "System Sounds";
  } else {
    const std::string display = TextOf([control](LPWSTR* text) { return control->GetDisplayName(text); });
    const std::wstring image = read.pid == 0 ? std::wstring() : ImagePathOf(read.pid);
    read.executable = Utf8FromWide(image.c_str());
    // A name of the "@dll,-id" form is a reference to a resource, not a name.
    read.name = !display.empty() && display[0] != '@' ? display : Utf8FromWide(BaseNameOf(image).c_str());
  }
  read.icon = TextOf([control](LPWSTR* text) { return control->GetIconPath(text); });
  ComRef<ISimpleAudioVolume> volume;
  float level = 0.0f;
  BOOL muted = FALSE;
  if (FAILED(control->QueryInterface(kIidISimpleAudioVolume, volume.VoidSlot())) || !volume ||
      FAILED(volume->GetMasterVolume(&level)) || FAILED(volume->GetMute(&muted))) {
    return false;
  }
  read.level = level;
  read.muted = muted != FALSE;
  read.active = state == AudioSessionStateActive;
  *stream = std::move(read);
  return true;
}

ComRef<IAudioSessionManager2> SessionManagerOf(IMMDevice* device, HRESULT* result) {
  ComRef<IAudioSessionManager2> manager;
  *result = device->Activate(kIidIAudioSessionManager2, CLSCTX_INPROC_SERVER, nullptr, manager.VoidSlot());
  if (FAILED(*result)) manager.Reset();
  return manager;
}

HRESULT ListSessionsOf(IAudioSessionManager2* manager, const std::string& device,
                       std::vector<SessionStream>* sessions) {
  ComRef<IAudioSessionEnumerator> enumerator;
  const HRESULT listed = manager->GetSessionEnumerator(enumerator.Slot());
  if (FAILED(listed) || !enumerator) return listed == kServiceNotRunning ? listed : S_OK;
  int count = 0;
  const HRESULT counted = enumerator->GetCount(&count);
  if (FAILED(counted)) return counted == kServiceNotRunning ? counted : S_OK;
  for (int i = 0; i < count; ++i) {
    ComRef<IAudioSessionControl> session;
    if (FAILED(enumerator->GetSession(i, session.Slot())) || !session) continue;
    SessionStream described;
    described.control = ControlOf(session.get());
    // A session that ended between the listing and its reading is left out.
    if (described.control && DescribeSession(described.control.get(), device, &described.stream)) {
      sessions->push_back(std::move(described));
    }
  }
  return S_OK;
}

bool ListSessions(IMMDeviceEnumerator* enumerator, std::vector<SessionStream>* sessions) {
  ComRef<IMMDeviceCollection> collection;
  UINT count = 0;
  if (FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.Slot())) || !collection ||
      FAILED(collection->GetCount(&count))) {
    return false;
  }
  std::vector<SessionStream> listed;
  for (UINT i = 0; i < count; ++i) {
    ComRef<IMMDevice> device;
    if (FAILED(collection->Item(i, device.Slot())) || !device) continue;
    const std::wstring id = IdOf(device.get());
    HRESULT result = S_OK;
    ComRef<IAudioSessionManager2> manager = SessionManagerOf(device.get(), &result);
    if (result == kServiceNotRunning) return false;
    // An endpoint that went between the listing and its activation has none.
    if (!manager || id.empty()) continue;
    if (ListSessionsOf(manager.get(), Utf8FromWide(id.c_str()), &listed) == kServiceNotRunning) return false;
  }
  *sessions = std::move(listed);
  return true;
}

}  // namespace volknob
