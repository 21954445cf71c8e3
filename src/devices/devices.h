// The exported functions of volknob/devices: every output and input
// device, the default input, and a watcher of their changes.
#pragma once

#include <napi.h>

#include "devices/device_directory.h"

namespace volknob {

Napi::Value ListDevices(const Napi::CallbackInfo& info);
Napi::Value GetDeviceVolume(const Napi::CallbackInfo& info);
Napi::Value SetDeviceVolume(const Napi::CallbackInfo& info);
Napi::Value GetDeviceMute(const Napi::CallbackInfo& info);
Napi::Value SetDeviceMute(const Napi::CallbackInfo& info);
// setDefault(id) -> id, once the device is the default of its kind.
Napi::Value SetDefaultDevice(const Napi::CallbackInfo& info);
Napi::Value GetInputVolume(const Napi::CallbackInfo& info);
Napi::Value SetInputVolume(const Napi::CallbackInfo& info);
Napi::Value GetInputMute(const Napi::CallbackInfo& info);
Napi::Value SetInputMute(const Napi::CallbackInfo& info);
// watch(callback) -> { close(), ref(), unref() }; callback(type, device).
Napi::Value WatchDevices(const Napi::CallbackInfo& info);

// A device's state as JavaScript sees it: { id, name, kind, isDefault, volume,
// muted }. Built with checked Node-API calls, so that the watcher's delivery
// can use it during an environment's teardown: false when one of them fails.
bool DeviceObject(napi_env env, const DeviceState& device, napi_value* object);

// Installs the export table of volknob/devices on `exports`.
void InstallDevicesExports(Napi::Env env, Napi::Object exports);

}  // namespace volknob
