// Redirects a loaded module's imports: the test probes use it to put a
// stand-in of their own in place of a system function, for that module only.
#pragma once

#include <node_api.h>
#include <windows.h>

// Points every import slot of `module` that holds `target` at `replacement`;
// returns how many it changed.
inline int RedirectImports(HMODULE module, const void* target, const void* replacement) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return 0;
  int changed = 0;
  for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name != 0;
       ++entry) {
    for (auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk); slot->u1.Function != 0; ++slot) {
      if (reinterpret_cast<const void*>(slot->u1.Function) != target) continue;
      DWORD protection;
      if (VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection) == 0) continue;
      slot->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(slot, sizeof *slot, protection, &protection);
      ++changed;
    }
  }
  return changed;
}

// The module loaded from `utf8Path`, or null.
inline HMODULE LoadedModule(const char* utf8Path) {
  wchar_t widePath[MAX_PATH * 3];
  if (MultiByteToWideChar(CP_UTF8, 0, utf8Path, -1, widePath, MAX_PATH * 3) <= 0) return nullptr;
  return GetModuleHandleW(widePath);
}

// The module loaded from the path that a probe's first argument names, or null.
inline HMODULE ModuleOfFirstArgument(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  char path[MAX_PATH * 3] = "";
  size_t length = 0;
  if (argc > 0) napi_get_value_string_utf8(env, argv[0], path, sizeof path, &length);
  return LoadedModule(path);
}
