// Module entry: registration with the host and the export table.
#pragma once

#include <napi.h>

namespace volknob {

// Hands the module's registration record to the host. Called once by the
// platform's load-time initialiser, while the module file is loading.
void RegisterAddon();

// The registration routine: runs InitExports inside the host's call boundary.
napi_value RegisterExports(napi_env env, napi_value exports);

// Installs the nine exported functions on `exports` and returns it.
Napi::Object InitExports(Napi::Env env, Napi::Object exports);

}  // namespace volknob
