// PLACEHOLDER until the platform's application watcher lands: it watches nothing.
#include "endpoint/app_watcher.h"

namespace volknob {
namespace {

class NoAppWatcher final : public AppWatcher {};

}  // namespace

std::unique_ptr<AppWatcher> AppWatcher::Start(AppChangeSink&) { return std::make_unique<NoAppWatcher>(); }

}  // namespace volknob
