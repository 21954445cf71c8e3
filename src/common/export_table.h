// An API's export table: the functions that its JavaScript entry sees, each
// under its name, installed in order.
#pragma once

#include <napi.h>

#include <cstddef>

namespace volknob {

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

}  // namespace volknob
