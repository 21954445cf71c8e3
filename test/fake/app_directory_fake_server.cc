// PLACEHOLDER until the platform's application directory lands: it reports
// the audio system as unreachable.
#include "endpoint/app_directory.h"

namespace volknob {
namespace {

class NoAppDirectory final : public AppDirectory {
 public:
  Status List(std::vector<AppState>*) override { return Status::Unavailable; }
  Status Read(const std::string&, AppState*) override { return Status::Unavailable; }
  Status SetLevel(const std::string&, float) override { return Status::Unavailable; }
  Status SetMute(const std::string&, bool) override { return Status::Unavailable; }
};

}  // namespace

AppDirectory& AppDirectory::System() {
  static NoAppDirectory directory;
  return directory;
}

}  // namespace volknob
