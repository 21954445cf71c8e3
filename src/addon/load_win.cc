// Load-time registration on Windows, and the binding to the host.
//
// The C runtime of a DLL runs the function pointers of the image's .CRT$XCU
// section while the loader attaches the module; the pointer placed there is
// the module's only export, `_register_addon_`, as in modules built by the
// host's own tool chain.
//
// Every Node-API function is a delayed import of "node.exe". The first call
// of one (napi_module_register, from the initialiser) goes through the
// delay-load helper, and the hook below answers the process's own executable
// for that name, so the functions are found in the host whatever its file is
// called, and no second copy of anything is loaded.
#include <windows.h>

#include <delayimp.h>

#include "addon/addon.h"

namespace {

void __cdecl RegisterAddonAtLoad() { volknob::RegisterAddon(); }

FARPROC WINAPI NotifyHook(unsigned notification, PDelayLoadInfo info) {
  if (notification == dliNotePreLoadLibrary && info != nullptr && info->szDll != nullptr &&
      lstrcmpiA(info->szDll, "node.exe") == 0) {
    return reinterpret_cast<FARPROC>(GetModuleHandleA(nullptr));
  }
  return nullptr;
}

}  // namespace

extern "C" {

__declspec(dllexport)
    __attribute__((section(".CRT$XCU"), used)) void(__cdecl* _register_addon_)(void) = RegisterAddonAtLoad;

// Read by mingw's __delayLoadHelper2; this definition replaces the library's
// empty one. No failure hook: a host without one of the functions cannot run
// the module.
PfnDliHook __pfnDliNotifyHook2 = NotifyHook;

}  // extern "C"
