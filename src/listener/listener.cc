// Start, stop, delivery and end of the volume-key listener: the glue between
// the listener thread and JavaScript.
#include "listener/listener.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/coded_error.h"
#include "common/pending_exception.h"
#include "endpoint/endpoint.h"
#include "listener/keys_given_back.h"
#include "listener/listener_promise.h"
#include "listener/thread_entry.h"

namespace volknob {
namespace {

// What the listener thread hands to the JavaScript thread, by value.
struct DeliveryItem {
  enum class Kind { Level, Warning } kind;
  int32_t level;
  std::string warning;
  ErrorCause cause;  // of the warning
};

struct ListenerContext;
void DeliverItem(Napi::Env env, Napi::Function callback, ListenerContext* context, DeliveryItem* item);
using ListenerTsfn = Napi::TypedThreadSafeFunction<ListenerContext, DeliveryItem, DeliverItem>;

// How long a new listener waits for an ending one to give the keys back;
// the old thread's release is itself bounded well below this.
constexpr std::chrono::milliseconds kKeysHandOverLimit{2000};

// One per start. The listener thread reads only tsfn, keys, the two key
// hand-over signals and quitRequested; the rest belongs to the JavaScript
// thread. Freed by OnListenerFinalize.
struct ListenerContext {
  ListenerPromise promise;
  std::thread thread;
  ListenerTsfn tsfn;
  std::unique_ptr<KeySource> keys;
  // Signalled by this listener's thread once its keys are released.
  std::shared_ptr<KeysGivenBack> keysGivenBack = std::make_shared<KeysGivenBack>();
  // The ending listener this one takes the keys over from, if any.
  std::shared_ptr<KeysGivenBack> predecessor;
  std::atomic<bool> quitRequested{false};
  bool stopRequested = false;  // JavaScript thread: stopVolumeKeyListen reached this listener

  // Any thread.
  void RequestQuit() {
    quitRequested.store(true);
    keys->PostQuit();
    if (predecessor) predecessor->Wake();
  }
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
  KeyRefusal WhyRefused() const override { return KeyRefusal::Held; }
  KeyMessage GetMessage() override { return {KeyMessage::Kind::Quit, 0, nullptr}; }
  void ReleaseKeys() override {}
  void PostQuit() override {}
  bool QuitPosted() const override { return false; }
};

class TsfnLevelSink final : public LevelSink {
 public:
  TsfnLevelSink(ListenerTsfn tsfn, std::shared_ptr<KeysGivenBack> keysGivenBack)
      : tsfn_(tsfn), keysGivenBack_(std::move(keysGivenBack)) {}

  // Listener thread.
  bool QueueLevel(int32_t level) override { return Queue({DeliveryItem::Kind::Level, level, {}, {}}); }
  // Listener thread.
  void QueueWarning(const char* message, ErrorCause cause) override {
    Queue({DeliveryItem::Kind::Warning, 0, message, cause});
  }
  // Listener thread, right after the keys were released. A host that
  // answered "closing" has already dropped this thread's use of the
  // function, which must then not be released again.
  void Release() override {
    keysGivenBack_->Signal();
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
  std::shared_ptr<KeysGivenBack> keysGivenBack_;
  bool closing_ = false;
};

// Listener thread.
void RunListener(ListenerContext* context) {
  if (context->predecessor) context->predecessor->Await(context->quitRequested, kKeysHandOverLimit);
  TsfnLevelSink sink(context->tsfn, context->keysGivenBack);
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

// The deliveries use Node-API directly and check each status (see
// common/pending_exception.h).

// Calls the callback with the level. An error it throws goes to the process
// as an uncaught exception, as a throwing event handler's would.
void DeliverLevel(napi_env env, napi_value callback, int32_t level) {
  napi_value receiver = nullptr;
  napi_value argument = nullptr;
  if (napi_get_undefined(env, &receiver) != napi_ok) return;
  if (napi_create_double(env, static_cast<double>(level), &argument) != napi_ok) return;
  if (napi_call_function(env, receiver, callback, 1, &argument, nullptr) == napi_ok) return;
  if (napi_value exception = TakePendingException(env)) napi_fatal_exception(env, exception);
}

// process.emitWarning(message, 'Warning', code), where the application has
// left it callable: a plain Warning whose `code` names the cause. A
// diagnostic of the module never throws into the application: a failure
// here, or an error from a replaced emitWarning, is dropped.
void EmitWarning(napi_env env, const char* message, ErrorCause cause) {
  napi_value global = nullptr;
  napi_value process = nullptr;
  napi_value emitWarning = nullptr;
  napi_value arguments[3] = {};
  napi_valuetype type = napi_undefined;
  const bool callable = napi_get_global(env, &global) == napi_ok &&
                        napi_get_named_property(env, global, "process", &process) == napi_ok &&
                        napi_typeof(env, process, &type) == napi_ok && type == napi_object &&
                        napi_get_named_property(env, process, "emitWarning", &emitWarning) == napi_ok &&
                        napi_typeof(env, emitWarning, &type) == napi_ok && type == napi_function &&
                        napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &arguments[0]) == napi_ok &&
                        napi_create_string_utf8(env, "Warning", NAPI_AUTO_LENGTH, &arguments[1]) == napi_ok &&
                        napi_create_string_utf8(env, ErrorCodeOf(cause), NAPI_AUTO_LENGTH, &arguments[2]) == napi_ok;
  if (!callable || napi_call_function(env, process, emitWarning, 3, arguments, nullptr) != napi_ok) {
    TakePendingException(env);
  }
}

// Runs on the JavaScript thread for each queued item, in order.
void DeliverItem(Napi::Env env, Napi::Function callback, ListenerContext*, DeliveryItem* item) {
  const std::unique_ptr<DeliveryItem> owned(item);
  if (env == nullptr) return;  // the host is tearing the function down
  if (owned->kind == DeliveryItem::Kind::Level) {
    DeliverLevel(env, callback, owned->level);
  } else {
    EmitWarning(env, owned->warning.c_str(), owned->cause);
  }
}

// Runs on the JavaScript thread once the thread has released the function and
// every queued item is delivered, or when the environment is torn down.
void OnListenerFinalize(Napi::Env env, void*, ListenerContext* context) {
  // At teardown the thread may still wait for keys; ask it to quit before the
  // join. On the normal path it has already left its loop.
  context->RequestQuit();
  if (context->thread.joinable()) context->thread.join();
  // No JavaScript caller is there to take a failure here, so none is raised.
  context->promise.Resolve(env);
  if (currentListener == context) currentListener = nullptr;
  delete context;
}

}  // namespace

Napi::Value StartVolumeKeyListen(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto context = std::make_unique<ListenerContext>();
  napi_value promise = nullptr;
  if (!context->promise.Create(env, &promise)) {
    context->promise.Resolve(env);
    NAPI_THROW(Napi::Error::New(env), Napi::Value());
  }
  // The keys are this thread's to take unless its current listener still
  // holds them: one that has been stopped hands them over as it ends.
  const bool keysFree = currentListener == nullptr || currentListener->keysGivenBack->given();
  const bool takesKeys = keysFree || currentListener->stopRequested;
  if (takesKeys) {
    if (!keysFree) context->predecessor = currentListener->keysGivenBack;
    context->keys = KeySource::Create();
  } else {
    context->keys = std::make_unique<KeysHeldByCurrentListener>();
  }

  // The host checks that the callback is a function; on refusal nothing
  // runs, and its error says that the argument is bad.
  const bool callbackGiven = info.Length() > 0 && info[0].IsFunction();
  try {
    context->tsfn = ListenerTsfn::New(env, info[0].As<Napi::Function>(), "TSFN", 0, 1, context.get(),
                                      OnListenerFinalize, static_cast<void*>(nullptr));
  } catch (Napi::Error& error) {
    // The promise is never handed out; this frees what it holds.
    context->promise.Resolve(env);
    if (!callbackGiven) throw WithCode(error, ErrorCause::BadArgument);
    throw;
  }
  ListenerContext* listener = context.release();  // the function's finalizer owns it now
  try {
    StartListenerThread(listener);
  } catch (const std::system_error& error) {
    // No thread will release the function, so release it here; its finalizer
    // frees the record.
    listener->tsfn.Release();
    throw CodedError(env, std::string("volknob: cannot start the listener thread: ") + error.what(),
                     ErrorCause::NoThread);
  }
  if (takesKeys) currentListener = listener;
  return Napi::Value(env, promise);
}

Napi::Value StopVolumeKeyListen(const Napi::CallbackInfo& info) {
  if (currentListener != nullptr && currentListener->thread.joinable()) {
    currentListener->stopRequested = true;
    currentListener->RequestQuit();
  }
  return info.Env().Undefined();
}

}  // namespace volknob
