#pragma once
// Lays out an installation root for the worker's runner and consumer modes from sample model
// files: bin/, the text profile, the model pack, the model objects, plus the job's request
// frame. Every digest is computed here with OpenSSL and nlohmann's compact writer, apart from
// the worker's own code. Documents stay editable: change the JSON, call write(), and every
// digest that depends on it is sealed again so the change reaches its own check.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlune::testing {

using json = nlohmann::json;

std::string sha256_text(const std::string& bytes);
std::string canonical_of(const json& value);           // compact, sorted keys, one line feed
std::string frame_bytes(const std::string& document);  // 4-byte big-endian length + document

struct InstallationSpec {
  std::vector<std::string> model_sources;  // copied to models/objects/model-0N.gguf
  std::string chat_template;               // the models' embedded template
  std::string sampling_profile = "reproducible";
  std::string band = "instant-short-v0";
  std::uint64_t output_tokens = 64;
  std::uint64_t context_tokens = 512;
  std::string backend = "cpu";
  std::uint64_t cpu_threads = 1;
  std::string content = "Hello there";
  std::uint64_t maximum_output_bytes = 65536;
  std::string job_id = "0f1e2d3c-4b5a-4968-8776-655443322110";
};

class Installation {
 public:
  Installation(std::filesystem::path root, InstallationSpec spec);

  // Writes the model pack, profile and request state, sealing every dependent digest.
  void write();

  std::filesystem::path root() const { return root_; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  std::filesystem::path profile_path() const { return root_ / "profiles/ai-text-v1.json"; }
  std::filesystem::path pack_path() const { return root_ / "models/ai-inference-model-pack-v1.json"; }
  std::filesystem::path object_path(std::size_t i) const;

  // Request frame followed by its input object.
  std::string request_stream() const;
  std::string input_object() const;
  std::string profile_bytes() const;
  std::string pack_bytes() const;
  // The environment the worker needs: PATH-less, the identity, optionally a GPU id.
  std::vector<std::string> environment(const std::optional<std::string>& gpu_id = std::nullopt) const;

  std::string worker_identity;
  json model_pack;
  json profile;
  json envelope;
  json request;
  // Raw bytes used instead of the canonical text of the JSON above (for non-canonical rows).
  std::optional<std::string> pack_text;
  std::optional<std::string> profile_text;
  std::optional<std::string> envelope_text;
  std::optional<std::string> request_text;

 private:
  std::filesystem::path root_;
  InstallationSpec spec_;
};

// The verifier's request stream for a job whose runner response frame is `response_frame`:
// request frame, the input object, the two output objects.
std::string verifier_stream(const Installation& installation, const std::string& response_frame);
// The same from the files of a job: the installation's profile and model pack bytes, the worker
// identity, the runner's request stream (frame and input object) and its response frame.
std::string verifier_stream(const std::string& profile_bytes, const std::string& pack_bytes,
                            const std::string& worker_identity, const std::string& request_stream,
                            const std::string& response_frame);

// Splits an installed-runner response frame: document, output text, generation document.
struct ResponseParts {
  std::string document;
  std::string output_text;
  std::string generation;
};
std::optional<ResponseParts> split_response(const std::string& frame);
// Frames the parts again, sealing the descriptors' byte counts and digests.
std::string reseal_response(const ResponseParts& parts);

}  // namespace vorlune::testing
