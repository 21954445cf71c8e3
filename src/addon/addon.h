// Module entry: registration with the host and the export tables. One module
// file serves every API of the package. Its init installs the core functions,
// and under the symbol Symbol.for(kApiKey), not enumerable, a function that
// makes another API's table by its name ("devices"). Bun and Deno initialise
// a library once per thread, however often a loader opens it, so the way in
// goes through the exports that every host hands out.
#pragma once

#include <napi.h>

namespace volknob {

// Hands the module's registration record to the host. Called once by the
// platform's load-time initialiser, while the module file is loading.
void RegisterAddon();

// The registration routine: runs InitExports inside the host's call boundary.
napi_value RegisterExports(napi_env env, napi_value exports);

// The module's registration record, which the host keeps a pointer to, so
// it lives for the whole process.
napi_module& ModuleRecord();

// A registration record naming the module `name`, from source `filename`
// (fixed, so that no build path leaks into the binary).
napi_module RecordOf(const char* filename, const char* name);

// The registry key of the symbol that the core exports keep the other APIs'
// tables under (lib/native.js reads it).
inline constexpr char kApiKey[] = "volknob.api";

// Installs the core functions on `exports` and returns it.
Napi::Object InitExports(Napi::Env env, Napi::Object exports);

}  // namespace volknob
