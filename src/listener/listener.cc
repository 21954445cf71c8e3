// Start, stop, delivery and end of the volume-key listener: the glue between
// the listener thread and JavaScript.
#include "listener/listener.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "endpoint/endpoint.h"
#include "listener/thread_entry.h"

namespace volknob {
namespace {

// What the listener thread hands to the JavaScript thread, by value.
struct DeliveryItem {
  enum class Kind { Level, Warning } kind;
  int32_t level;
  const char* warning;  // a static text
};

struct ListenerContext;
void DeliverItem(Napi::Env env, Napi::Function callback, ListenerContext* context, DeliveryItem* item);
using ListenerTsfn = Napi::TypedThreadSafeFunction<ListenerContext, DeliveryItem, DeliverItem>;

// One per start. The listener thread reads only tsfn and keys; the rest
// belongs to the JavaScript thread. Freed by OnListenerFinalize.
struct ListenerContext {
  napi_deferred deferred = nullptr;
  std::thread thread;
  ListenerTsfn tsfn;
  std::unique_ptr<KeySource> keys;
};

// The listener that stopVolumeKeyListen ends. Each JavaScript thread (the
// main one and every Worker) has its own, so no lock is needed.
thread_local ListenerContext* currentListener = nullptr;

// Stands in for the keys while this environment's listener holds them, so a
// second start fails its registration at once instead of racing the first.
class KeysHeldByCurrentListener final : public KeySource {
 public:
  void AttachToCurrentThread() override {}
  bool RegisterHotKey(int, uint32_t) override { return false; }
  KeyMessage GetMessage() override { return {KeyMessage::Kind::Quit, 0, nullptr}; }
  void ReleaseKeys() override {}
  void PostQuit() override {}
  bool QuitPosted() const override { return false; }
};

class TsfnLevelSink final : public LevelSink {
 public:
  explicit TsfnLevelSink(ListenerTsfn tsfn) : tsfn_(tsfn) {}

  // Listener thread.
  bool QueueLevel(int32_t level) override { return Queue({DeliveryItem::Kind::Level, level, nullptr}); }
  // Listener thread.
  void QueueWarning(const char* message) override { Queue({DeliveryItem::Kind::Warning, 0, message}); }
  // Listener thread. A host that answered "closing" has already dropped this
  // thread's use of the function, which must then not be released again.
  void Release() override {
    if (!closing_) tsfn_.Release();
  }
  // Listener thread.
  [[noreturn]] void Fatal(const char* location, const char* message) override { Napi::Error::Fatal(location, message); }

 private:
  // Listener thread. The queue is unbounded, so a blocking call never waits.
  bool Queue(const DeliveryItem& value) {
    if (closing_) return false;
    auto* item = new DeliveryItem(value);
    const napi_status status = tsfn_.BlockingCall(item);
    if (status == napi_ok) return true;
    delete item;
    closing_ = status == napi_closing;
    return false;
  }

  ListenerTsfn tsfn_;
  bool closing_ = false;
};

// Listener thread.
void RunListener(ListenerContext* context) {
  TsfnLevelSink sink(context->tsfn);
  ThreadEntry(*context->keys, Clock::System(), Endpoint::System(), sink);
}

// Starts the thread and returns once it runs and its key source is bound to
// it, so that a stop issued right after the start reaches it.
void StartListenerThread(ListenerContext* context) {
  std::mutex mutex;
  std::condition_variable startedChanged;
  bool started = false;
  std::unique_lock<std::mutex> lock(mutex);
  context->thread = std::thread([context, &mutex, &startedChanged, &started] {
    // Listener thread from here on.
    context->keys->AttachToCurrentThread();
    {
      std::lock_guard<std::mutex> startedLock(mutex);
      started = true;
      startedChanged.notify_one();
    }
    RunListener(context);
  });
  startedChanged.wait(lock, [&started] { return started; });
}

void DeliverLevel(Napi::Env env, Napi::Function callback, int32_t level) {
  callback.Call(env.Undefined(), {Napi::Number::New(env, static_cast<double>(level))});
}

void EmitWarning(Napi::Env env, const char* message) {
  Napi::Object process = env.Global().Get("process").As<Napi::Object>();
  process.Get("emitWarning").As<Napi::Function>().Call(process, {Napi::String::New(env, message)});
}

// Runs on the JavaScript thread for each queued item, in order. An error from
// the callback goes to the process as an uncaught exception, as a throwing
// event handler's would; no C++ exception returns into the host.
void DeliverItem(Napi::Env env, Napi::Function callback, ListenerContext*, DeliveryItem* item) {
  const std::unique_ptr<DeliveryItem> owned(item);
  if (env == nullptr) return;  // the host is tearing the function down
  try {
    if (owned->kind == DeliveryItem::Kind::Level) {
      DeliverLevel(env, callback, owned->level);
    } else {
      EmitWarning(env, owned->warning);
    }
  } catch (const Napi::Error& error) {
    napi_fatal_exception(env, error.Value());
  } catch (const std::exception& error) {
    napi_fatal_exception(env, Napi::Error::New(env, error.what()).Value());
  }
}

// Runs on the JavaScript thread once the thread has released the function and
// every queued item is delivered, or when the environment is torn down.
void OnListenerFinalize(Napi::Env env, void*, ListenerContext* context) {
  // At teardown the thread may still wait for keys; ask it to quit before the
  // join. On the normal path it has already left its loop.
  context->keys->PostQuit();
  if (context->thread.joinable()) context->thread.join();
  // No JavaScript caller is there to take a failure here, so none is raised.
  napi_value done = nullptr;
  if (napi_get_boolean(env, true, &done) == napi_ok) napi_resolve_deferred(env, context->deferred, done);
  if (currentListener == context) currentListener = nullptr;
  delete context;
}

}  // namespace

Napi::Value StartVolumeKeyListen(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto context = std::make_unique<ListenerContext>();
  napi_value promise = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &context->deferred, &promise), Napi::Value());
  context->keys = currentListener == nullptr ? KeySource::Create() : std::make_unique<KeysHeldByCurrentListener>();

  // The host checks that the callback is a function; on refusal nothing runs.
  try {
    context->tsfn = ListenerTsfn::New(env, info[0].As<Napi::Function>(), "TSFN", 0, 1, context.get(),
                                      OnListenerFinalize, static_cast<void*>(nullptr));
  } catch (const Napi::Error&) {
    // The promise is never handed out; settling it frees the host's handle.
    napi_resolve_deferred(env, context->deferred, env.Undefined());
    throw;
  }
  ListenerContext* listener = context.release();  // the function's finalizer owns it now
  try {
    StartListenerThread(listener);
  } catch (const std::system_error& error) {
    // No thread will release the function, so release it here; its finalizer
    // frees the record.
    listener->tsfn.Release();
    throw Napi::Error::New(env, std::string("volknob: cannot start the listener thread: ") + error.what());
  }
  if (currentListener == nullptr) currentListener = listener;
  return Napi::Value(env, promise);
}

Napi::Value StopVolumeKeyListen(const Napi::CallbackInfo& info) {
  if (currentListener != nullptr && currentListener->thread.joinable()) currentListener->keys->PostQuit();
  return info.Env().Undefined();
}

}  // namespace volknob
