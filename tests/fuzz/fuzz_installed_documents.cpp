// The documents behind the worker's installed-runner frames: the request document, its input
// object (the prompt envelope), the retained response document, the output text and the generation
// document, each a section of the input. The target frames them as the runner and consumer read
// them; on the choice bits it first seals the digests and byte counts that name the objects, as the
// tests' writers do, so that changed objects reach their own document rules rather than the digest
// check. Every run ends in a value or the worker's own refusal, and a retained response that was
// accepted is replayed byte for byte.
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "installation_fixture.h"
#include "tests/fuzz/sections.h"
#include "worker/compute/job_documents.h"

namespace {

namespace fs = std::filesystem;
using namespace vorlune::inference;
using vorlune::testing::json;

enum Section { kRequest, kInput, kResponse, kOutputText, kGeneration, kSectionCount };
constexpr std::uint8_t kSealRequest = 1;
constexpr std::uint8_t kSealResponse = 2;

struct FixedInstallation {
  compute::TextProfile profile;
  std::string identity;
};

const FixedInstallation& fixed() {
  static const FixedInstallation installation = [] {
    const fs::path root = fs::temp_directory_path() / ("vorlune-fuzz-documents-" + std::to_string(::getpid()));
    vorlune::testing::Installation laid_out(root, vorlune::testing::InstallationSpec{});
    FixedInstallation fixed{compute::parse_profile(laid_out.profile_bytes()), laid_out.worker_identity};
    fs::remove_all(root);
    return fixed;
  }();
  return installation;
}

// The request's input descriptor names the input object, as Installation::write seals it.
std::string seal_request(const std::string& document, const std::string& input) {
  try {
    json request = json::parse(document);
    const std::string sha = vorlune::testing::sha256_text(input);
    json& descriptor = request.at("inputs").at(0);
    descriptor["plaintext_bytes"] = input.size();
    descriptor["plaintext_sha256"] = sha;
    descriptor["object_id"] = vorlune::testing::sha256_text(vorlune::testing::canonical_of(
        json{{"media_type", "application/json"}, {"plaintext_sha256", sha}, {"role", "inference.input"}}));
    return vorlune::testing::canonical_of(request);
  } catch (const json::exception&) {
    return document;
  }
}

// The generation document names the input; the response names both outputs (reseal_response).
std::string sealed_response(std::string generation, const std::string& input, const std::string& document,
                            const std::string& text) {
  try {
    json doc = json::parse(generation);
    if (doc.is_object()) {
      doc["input_plaintext_sha256"] = vorlune::testing::sha256_text(input);
      generation = vorlune::testing::canonical_of(doc);
    }
    return vorlune::testing::reseal_response({document, text, generation});
  } catch (const json::exception&) {
    return vorlune::testing::frame_bytes(document) + text + generation;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choices = data[0];
  auto s = vorlune::fuzzing::split_sections(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                                            kSectionCount);
  if (choices & kSealRequest) s[kRequest] = seal_request(s[kRequest], s[kInput]);
  const std::string request_stream = vorlune::testing::frame_bytes(s[kRequest]) + s[kInput];
  const std::string response = (choices & kSealResponse)
                                   ? sealed_response(s[kGeneration], s[kInput], s[kResponse], s[kOutputText])
                                   : vorlune::testing::frame_bytes(s[kResponse]) + s[kOutputText] + s[kGeneration];
  try {
    std::istringstream in(request_stream);
    (void)compute::read_request(in, fixed().profile, fixed().identity, /*end_required=*/true);
  } catch (const ipc::ProtocolError&) {
  }
  try {
    std::istringstream in(request_stream + response);
    const compute::TextRequest request = compute::read_request(in, fixed().profile, fixed().identity, false);
    const compute::RetainedTextResult retained = compute::read_retained_result(in, fixed().profile, request);
    std::ostringstream replay;
    compute::write_retained_result(replay, retained);
    if (replay.str() != response) __builtin_trap();
  } catch (const ipc::ProtocolError&) {
  }
  return 0;
}
