// Any bytes as a message the page posts to the application: dropped, rejected with its type's
// text, or a request whose payload holds what the dispatcher relies on.
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "desktop/bridge/host_request.h"

namespace {

using namespace vorlune::desktop::bridge;

bool holds_checked_payload(const HostRequest& request) {
  if (request.id.empty()) return false;
  if (const auto* feature = std::get_if<RecordFeature>(&request.payload)) {
    return !feature->diagnostic || feature->diagnostic->is_object();
  }
  if (const auto* league = std::get_if<SubmitLeague>(&request.payload)) {
    if (league->selectionTokens.size() > 32) return false;
    for (const auto& token : league->selectionTokens) {
      if (!vorlune::is_lower_hex(token, 64)) return false;
    }
  }
  if (const auto* job = std::get_if<DownloadJob>(&request.payload)) return vorlune::is_lower_hex(job->jobId, 32);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = parseHostMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  if (const auto* request = std::get_if<HostRequest>(&*parsed)) {
    if (!holds_checked_payload(*request)) __builtin_trap();
  } else if (std::get<Rejection>(*parsed).text.fallback.empty()) {
    __builtin_trap();  // every rejection is answered with a text
  }
  return 0;
}
