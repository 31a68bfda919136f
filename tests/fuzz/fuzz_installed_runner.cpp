// The worker's standard input in runner and consumer mode from arbitrary bytes: the installed-
// runner request frame with its input object, then (consumer) the retained response frame with
// its objects. Read against a fixed installation laid out by the tests' fixture; every run ends
// in a value or the worker's own refusal.
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>

#include "installation_fixture.h"
#include "worker/compute/job_documents.h"

namespace {

namespace fs = std::filesystem;
using namespace vorlune::inference;

struct FixedInstallation {
  compute::TextProfile profile;
  std::string identity;
};

FixedInstallation lay_out() {
  const fs::path root = fs::temp_directory_path() / ("vorlune-fuzz-runner-" + std::to_string(::getpid()));
  vorlune::testing::Installation installation(root, vorlune::testing::InstallationSpec{});
  FixedInstallation fixed{compute::parse_profile(installation.profile_bytes()), installation.worker_identity};
  fs::remove_all(root);
  return fixed;
}

const FixedInstallation& fixed() {
  static const FixedInstallation installation = lay_out();
  return installation;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Runner: the request and nothing after it.
  try {
    std::istringstream in(bytes);
    (void)compute::read_request(in, fixed().profile, fixed().identity, /*end_required=*/true);
  } catch (const ipc::ProtocolError&) {
  }
  // Consumer: the request, then the response it retained.
  try {
    std::istringstream in(bytes);
    const compute::TextRequest request = compute::read_request(in, fixed().profile, fixed().identity, false);
    (void)compute::read_retained_result(in, fixed().profile, request);
  } catch (const ipc::ProtocolError&) {
  }
  return 0;
}
