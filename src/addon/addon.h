// Module entry: registration with the host and the export table. The
// registration is shared by the module files (registration.cc); each module
// (the core one, the devices one) defines its record and its export table.
#pragma once

#include <napi.h>

namespace volknob {

// Hands the module's registration record to the host. Called once by the
// platform's load-time initialiser, while the module file is loading.
void RegisterAddon();

// The registration routine: runs InitExports inside the host's call boundary.
napi_value RegisterExports(napi_env env, napi_value exports);

// Defined by each module: its registration record, which the host keeps a
// pointer to, so it lives for the whole process.
napi_module& ModuleRecord();

// A registration record naming the module `name`, from source `filename`
// (fixed, so that no build path leaks into the binary).
napi_module RecordOf(const char* filename, const char* name);

struct ExportEntry {
  const char* name;
  Napi::Value (*handler)(const Napi::CallbackInfo&);
};

// Sets a function for each entry on `exports`, in order, as an assignment
// does; `named` gives each function its entry's name, else it has none.
template <size_t N>
void InstallExports(Napi::Env env, Napi::Object exports, const ExportEntry (&entries)[N], bool named) {
  for (const ExportEntry& entry : entries) {
    exports.Set(entry.name, Napi::Function::New(env, entry.handler, named ? entry.name : nullptr));
  }
}

// Defined by each module: installs its exported functions on `exports` and returns it.
Napi::Object InitExports(Napi::Env env, Napi::Object exports);

}  // namespace volknob
