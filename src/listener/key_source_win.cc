// The volume keys on Windows: global hot keys of the listener thread, whose
// presses arrive as WM_HOTKEY on that thread's own message queue.
#include <windows.h>
// <windows.h> maps GetMessage to GetMessageA; the interface's method of that
// name must keep its own.
#undef GetMessage

#include <atomic>
#include <vector>

#include "listener/key_source.h"

namespace volknob {
namespace {

class HotKeySource final : public KeySource {
 public:
  void AttachToCurrentThread() override {
    // A thread has no message queue until it first calls a USER32 message
    // function, and PostThreadMessage to a thread without one fails. Make
    // the queue now, then publish the id, so that any post that sees the id
    // lands in a queue.
    MSG msg;
    PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    threadId_.store(GetCurrentThreadId());
  }

  bool RegisterHotKey(int id, uint32_t virtualKey) override {
    if (::RegisterHotKey(nullptr, id, 0, virtualKey) == 0) return false;
    registered_.push_back(id);
    return true;
  }

  KeyMessage GetMessage() override {
    // A quit asked for before the thread had attached could not be posted.
    if (quitRequested_.load()) return {KeyMessage::Kind::Quit, 0, nullptr};
    MSG msg;
    const BOOL result = GetMessageA(&msg, nullptr, 0, 0);
    if (result == 0) return {KeyMessage::Kind::Quit, 0, nullptr};
    if (result == -1) return {KeyMessage::Kind::Failed, 0, nullptr};
    if (msg.message == WM_HOTKEY) return {KeyMessage::Kind::HotKey, static_cast<uint64_t>(msg.wParam), nullptr};
    return {KeyMessage::Kind::Other, 0, nullptr};
  }

  void ReleaseKeys() override {
    for (int id : registered_) UnregisterHotKey(nullptr, id);
    registered_.clear();
  }

  bool QuitPosted() const override { return quitRequested_.load(); }

  void PostQuit() override {
    // The flag first: a thread that has not attached yet finds it at its
    // first wait; one that has attached gets the posted WM_QUIT.
    quitRequested_.store(true);
    const DWORD threadId = threadId_.load();
    if (threadId != 0) PostThreadMessageA(threadId, WM_QUIT, 0, 0);
  }

 private:
  std::atomic<DWORD> threadId_{0};
  std::atomic<bool> quitRequested_{false};
  std::vector<int> registered_;  // listener thread only
};

}  // namespace

std::unique_ptr<KeySource> KeySource::Create() { return std::make_unique<HotKeySource>(); }

}  // namespace volknob
