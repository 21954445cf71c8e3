// The exported functions of volknob/apps: each application's own volume and
// mute on each output device, and a watcher of their changes.
#pragma once

#include <napi.h>

#include "apps/app_directory.h"

namespace volknob {

Napi::Value ListApps(const Napi::CallbackInfo& info);
Napi::Value GetAppVolume(const Napi::CallbackInfo& info);
Napi::Value SetAppVolume(const Napi::CallbackInfo& info);
Napi::Value GetAppMute(const Napi::CallbackInfo& info);
Napi::Value SetAppMute(const Napi::CallbackInfo& info);
// watch(callback) -> { close(), ref(), unref() }; callback(type, app).
Napi::Value WatchApps(const Napi::CallbackInfo& info);
// forgetKept(): the calling thread's directory lets go of what it keeps
// between calls (AppDirectory::ForgetKept).
Napi::Value ForgetKeptApps(const Napi::CallbackInfo& info);

// An entry as JavaScript sees it: { id, name, pids, executable, icon, device,
// volume, muted, active }, with null for an unknown executable or icon.
// Built with checked Node-API calls, so that the watcher's delivery can use
// it during an environment's teardown: false when one of them fails.
bool AppObject(napi_env env, const AppState& app, napi_value* object);

// Installs the export table of volknob/apps on `exports`.
void InstallAppsExports(Napi::Env env, Napi::Object exports);

}  // namespace volknob
