// What the application directory and the application watcher share of
// Windows Core Audio's audio sessions: the published identifiers, how one
// session is described as an application's stream, and the sessions of
// every active render endpoint.
#pragma once

#include <windows.h>

#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>

#include <string>
#include <vector>

#include "core_audio/core_audio_win.h"
#include "records/app_stream.h"

namespace volknob {

constexpr IID kIidIAudioSessionManager2 = {
    0x77aa99a0, 0x1bd6, 0x484f, {0x8b, 0xc7, 0x2c, 0x65, 0x4c, 0x9a, 0x9b, 0x6f}};
constexpr IID kIidIAudioSessionControl2 = {
    0xbfb7ff88, 0x7239, 0x4fc9, {0x8f, 0xa2, 0x07, 0xc9, 0x50, 0xbe, 0x9c, 0x6d}};
constexpr IID kIidISimpleAudioVolume = {0x87ce5498, 0x68d6, 0x44e5, {0x92, 0x15, 0x6d, 0xa4, 0x7e, 0xf8, 0x83, 0xd8}};
constexpr IID kIidIAudioSessionNotification = {
    0x641dd20b, 0x4d41, 0x49cc, {0xab, 0xa3, 0x17, 0x4b, 0x94, 0x77, 0xbb, 0x08}};
constexpr IID kIidIAudioSessionEvents = {0x24918acc, 0x64b3, 0x37c1, {0x8c, 0xa9, 0x74, 0xa6, 0x6e, 0x99, 0x57, 0xa8}};
// The event context of this module's writes to a session, which Windows
// hands to every IAudioSessionEvents with the change.
constexpr GUID kVolknobEventContext = {0x5f0c8a61, 0x2d4b, 0x4e7a, {0x9c, 0x3e, 0x71, 0xb2, 0x0d, 0x58, 0xa4, 0x19}};

// One session of an endpoint, described, with its control.
struct SessionStream {
  AppStream stream;
  ComRef<IAudioSessionControl2> control;
};

// The session as an application's stream on `device` (the endpoint's id,
// UTF-8); false for an expired session and for one that cannot be read.
bool DescribeSession(IAudioSessionControl2* control, const std::string& device, AppStream* stream);

// The session control that `session` also is; empty when it is not one.
ComRef<IAudioSessionControl2> ControlOf(IAudioSessionControl* session);

// Every session, expired ones left out, of the endpoint that `manager`
// manages. The service's refusal (AUDCLNT_E_SERVICE_NOT_RUNNING) is
// returned; other failures count as no session.
HRESULT ListSessionsOf(IAudioSessionManager2* manager, const std::string& device, std::vector<SessionStream>* sessions);

// Every session of every active render endpoint; false when the audio
// service cannot be had.
bool ListSessions(IMMDeviceEnumerator* enumerator, std::vector<SessionStream>* sessions);

// The endpoint's session manager; empty when it cannot be had (`*result`
// says why).
ComRef<IAudioSessionManager2> SessionManagerOf(IMMDevice* device, HRESULT* result);

}  // namespace volknob
