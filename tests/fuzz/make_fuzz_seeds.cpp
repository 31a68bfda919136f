// vorlune-fuzz-seeds FOLDER: writes the seed corpus of every fuzz target into FOLDER/<target>/,
// each made by the writers the tests use, so that every run starts from inputs that pass.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installation_fixture.h"
#include "job_fixture.h"
#include "keeper/request_frame.h"
#include "tests/fuzz/sections.h"
#include "tests/restorer/every_codec_archive.h"
#include "tests/signer-broker/crypto_helpers.h"
#include "tests/signer-broker/message_builders.h"
#include "tests/signer-broker/planting.h"
#include "worker/compute/job_documents.h"

namespace vorlune::fuzzing {
// Kept apart (manifest_seeds.cpp): the update fixtures and the job fixtures each name `json`.
std::vector<std::pair<std::string, std::string>> update_manifests();
}  // namespace vorlune::fuzzing

namespace {

namespace fs = std::filesystem;

// Writes each seed as one file under FOLDER/target/name, so a target's corpus is the folder named
// after it; the constructor only stores the folder and creates nothing.
class Corpus {
 public:
  explicit Corpus(fs::path folder) : folder_(std::move(folder)) {}
  // Creates the target folder on every call, which is harmless when it exists, and truncates any
  // seed of the same name; a failed open or write throws, and main turns that into exit status 1.
  void add(const std::string& target, const std::string& name, const std::string& bytes) const {
    fs::create_directories(folder_ / target);
    std::ofstream out(folder_ / target / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write seed " + name);
  }
  // Archive bytes are copied into a string so both overloads share one write path.
  void add(const std::string& target, const std::string& name, const vorlune::restorer::Bytes& bytes) const {
    add(target, name, std::string(bytes.begin(), bytes.end()));
  }

 private:
  fs::path folder_;
};

// Whole archives and one small archive per record, so that each seed reaches one codec quickly.
void restorer_seeds(const Corpus& corpus) {
  using namespace vorlune::restorer;
  using namespace vorlune::restorer::testing;
  // The same archive is built once with each index form, so the index reader sees both the object
  // and the array layout.
  const ArchiveWriter every = every_codec_archive();
  std::vector<std::pair<std::string, Bytes>> seeds = {{"every-codec-object", every.build(IndexForm::kObject)},
                                                      {"every-codec-array", every.build(IndexForm::kArray)}};
  const ManifestDraft& manifest = every.manifest();
  // The default build is used only to find the payload bytes for the one-record archives below.
  const Bytes whole = every.build();
  std::uint64_t payload_total = 0;
  for (const Record& record : manifest.records) payload_total += record.payload_size;
  // The payloads are taken to fill the end of the archive, so base is where they begin: for a
  // 1000-byte archive with 300 payload bytes in all, base is 700 and a record at payload_offset 50
  // starts at byte 750.
  const std::uint64_t base = whole.size() - payload_total;
  for (std::size_t i = 0; i < manifest.records.size(); ++i) {
    const Record& record = manifest.records[i];
    // Reference records are skipped and get no one-record seed, but their index numbers still
    // appear in the names of the others.
    if (is_reference_record(record)) continue;
    ArchiveWriter single;
    const auto payload = whole.begin() + static_cast<std::ptrdiff_t>(base + record.payload_offset);
    const auto content = every.content().begin() + static_cast<std::ptrdiff_t>(record.offset);
    // Each one-record archive gets the record's content from the writer's content and its
    // already-encoded payload from the whole archive, so the encoding is not redone and matches
    // the whole archive byte for byte.
    single.add_encoded(record.codec, Bytes(content, content + static_cast<std::ptrdiff_t>(record.size)),
                       Bytes(payload, payload + static_cast<std::ptrdiff_t>(record.payload_size)), record.details,
                       record.dtype);
    seeds.emplace_back("record-" + std::to_string(i) + "-" + record.codec, single.build());
  }
  // The same archives seed both the index reader and the record decoder.
  for (const auto& [name, bytes] : seeds) {
    corpus.add("fuzz_read_archive_index", name, bytes);
    corpus.add("fuzz_decode_record", name, bytes);
  }
}

// The document of a stream's first frame (4-byte big-endian length).
std::string first_frame(const std::string& stream) {
  std::uint32_t n = 0;
  // Reads the length from the first four bytes, high byte first: 00 00 01 02 gives 258. The at()
  // calls throw std::out_of_range when the stream is shorter than four bytes, and substr returns
  // only what remains when the frame is cut short.
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(stream.at(i));
  return stream.substr(4, n);
}

// The runner's request stream and a response written by the worker's own writer for it; the
// verifier's stream for the same job and its golden job.
void job_seeds(const Corpus& corpus) {
  using namespace vorlune::inference;
  // The process id keeps concurrent seed runs from sharing the installation folder.
  const fs::path root = fs::temp_directory_path() / ("vorlune-fuzz-seeds-" + std::to_string(::getpid()));
  vorlune::testing::Installation installation(root, vorlune::testing::InstallationSpec{});
  const std::string request_stream = installation.request_stream();
  const compute::TextProfile profile = compute::parse_profile(installation.profile_bytes());
  std::istringstream in(request_stream);
  // end_required is true because the stream holds the request and its input object and nothing
  // more.
  const compute::TextRequest request = compute::read_request(in, profile, installation.worker_identity, true);
  std::ostringstream response;
  // The response comes from the worker's own writer for this request, so the consumer seed carries
  // a retained response that is read back and replayed byte for byte.
  compute::write_result(response, request, "Hello there.", 5, 3, vorlune::testing::sha256_text("prompt"),
                        "end_of_generation", {17, 42, 7, 2});
  fs::remove_all(root);

  corpus.add("fuzz_installed_runner", "request", request_stream);
  corpus.add("fuzz_installed_runner", "request-and-retained-response", request_stream + response.str());
  const std::string verifier_stream = vorlune::testing::verifier_stream(installation, response.str());
  corpus.add("fuzz_verifier_request", "golden-job", vorlune::testing::golden_job().stream());
  corpus.add("fuzz_verifier_request", "installed-runner-job", verifier_stream);

  // The documents alone: the verifier's request document, and the runner's documents and objects
  // as sections, once as written and once for the target to seal again.
  corpus.add("fuzz_verifier_documents", "golden-job", vorlune::testing::golden_job().request_text());
  corpus.add("fuzz_verifier_documents", "installed-runner-job", first_frame(verifier_stream));
  // The response is split back into its document, output text and generation so that each becomes
  // its own section for fuzz_installed_documents.
  const auto parts = vorlune::testing::split_response(response.str());
  if (!parts) throw std::runtime_error("the worker's response does not split");
  // The order must match the target's Section enum: request document, input object, response
  // document, output text, generation.
  const std::vector<std::string> sections = {first_frame(request_stream), installation.input_object(), parts->document,
                                             parts->output_text, parts->generation};
  // The leading byte is the target's choice byte: 0 frames the sections exactly as written.
  corpus.add("fuzz_installed_documents", "as-written", vorlune::fuzzing::join_sections(0, sections));
  // 3 sets both kSealRequest and kSealResponse, so the target seals the request digests and
  // reseals the response before reading.
  corpus.add("fuzz_installed_documents", "sealed", vorlune::fuzzing::join_sections(3, sections));
}

void signer_seeds(const Corpus& corpus) {
  using namespace vorlune::signer::testing;
  // Built once by an immediately invoked lambda; each kind in kOtherKinds is named after its
  // format and carries an arbitrary extra field.
  const std::vector<std::pair<std::string, std::string>> messages = [] {
    std::vector<std::pair<std::string, std::string>> m = {
        {"admission-enroll", admissionProof("enroll", "-")},
        {"admission-recover", admissionProof("recover", std::string(64, 'f'))},
        {"work-child-requester", deviceProof(kWorkChildTag, attestation("requester").dump())},
        {"work-child-provider", deviceProof(kWorkChildTag, providerAttestation(resultManifest()).dump())}};
    for (const auto& kind : kOtherKinds) {
      const Json payload{{"format", kind.format}, {"anything", {1, "two", nullptr}}};
      m.emplace_back(kind.format, deviceProof(kind.tag, payload.dump()));
    }
    return m;
  }();
  for (const auto& [name, bytes] : messages) corpus.add("fuzz_signer_message", name, bytes);
  // These seeds are written with dump() followed by a newline.
  corpus.add("fuzz_signer_canonical_json", "envelope", envelopeFor("{}").dump() + "\n");
  corpus.add("fuzz_signer_canonical_json", "provider-attestation", providerAttestation(resultManifest()).dump() + "\n");
  corpus.add("fuzz_signer_canonical_json", "result-manifest", resultManifest().dump() + "\n");
}

// The signer's commands as the broker and installation tests give them: NUL-separated arguments
// after the program's name, then standard input; the choice bits run an identity command first and
// put its signing key in place of the one the message builders name.
void signer_argument_seeds(const Corpus& corpus) {
  using namespace vorlune::signer::testing;
  // Used both as a nonce argument and, with a newline, as the standard input of recovery-write.
  const std::string token = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";  // 32 bytes 1..32
  const std::string peer = vorlune::base64url_encode(X25519Peer().publicRaw());
  struct Seed {
    const char* name;
    std::uint8_t choices;
    std::vector<std::string> arguments;
    std::string input;
  };
  // The choices byte follows the target's bits: 3 runs the identity command first and puts its
  // signing key in place of the builders' one so the message reaches the signature check; 1 only
  // creates the keys first.
  const std::vector<Seed> seeds = {
      {"identity", 0, {"ravave-dozized-identity", "--installation-id", installationID()}, ""},
      {"sign-admission", 3, {"ravave-dozized-sign"}, admissionProof("enroll", "-")},
      {"sign-work-child",
       3,
       {"ravave-dozized-sign"},
       deviceProof(kWorkChildTag, providerAttestation(resultManifest()).dump())},
      {"installation-sign",
       0,
       {"ravave-dozized-installation-sign", "--nonce", token, "--timestamp", "1700000000", "--body-sha256",
        std::string(64, 'c'), "--installation-id", installationID()},
       ""},
      {"shared-secret", 1, {"ravave-dozized-x25519-shared-secret", "--peer-public-key", peer}, ""},
      {"recovery-write", 0, {"ravave-dozized-recovery-write", "--installation-id", installationID()}, token + "\n"},
      {"recovery-read", 0, {"ravave-dozized-recovery-read", "--installation-id", installationID()}, ""},
      {"installation-public-key", 0, {"public-key", "--installation-id", installationID()}, ""},
      {"installation-proof",
       0,
       {"sign", "--method", "POST", "--path", "/v1/feedback", "--body-sha256", std::string(64, 'a'), "--timestamp",
        "1767225600", "--nonce", std::string(42, 'A') + "g", "--installation-id", installationID()},
       ""}};
  for (const Seed& seed : seeds) {
    std::string joined;
    // Arguments are joined with a NUL between them and none before the first; the target appends
    // its program name and an empty argument, so the first piece becomes arguments[1], which
    // decides between the broker and the installation commands.
    for (const std::string& argument : seed.arguments)
      joined += (joined.empty() ? "" : std::string(1, '\0')) + argument;
    // Section one holds the arguments and section two the standard input, behind the choice byte.
    corpus.add("fuzz_signer_arguments", seed.name, vorlune::fuzzing::join_sections(seed.choices, {joined, seed.input}));
  }
}

// The sixteen arguments in the application's order, NUL-separated.
void updater_seeds(const Corpus& corpus) {
  const std::vector<std::string> arguments = {
      "--parent-pid",
      "4242",
      "--dmg",
      "/home/member/Library/Vorlune/State/updates/VorluneAI.dmg",
      "--target",
      "/Applications/Vorlune AI.app",
      "--version",
      "1.1.0",
      "--build",
      "42",
      "--status",
      "/home/member/Library/Vorlune/State/updates/update-status.json",
      "--state-directory",
      "/home/member/Library/Vorlune/State",
      "--localization-bundle",
      "/home/member/Library/Vorlune/State/updates/VorluneUpdaterLocalization.bundle"};
  std::string joined;
  // Same NUL joining as the signer arguments, with no choice byte: the updater target reads the
  // whole input as arguments.
  for (const std::string& argument : arguments) joined += (joined.empty() ? "" : std::string(1, '\0')) + argument;
  corpus.add("fuzz_updater_arguments", "application-order", joined);
}

// What a member sends: one request, two in one write, a third one, and wrong bytes.
void keeper_seeds(const Corpus& corpus) {
  // The first byte below sets the read size as 1 + byte % 9: 0x08 gives reads of nine bytes, so
  // one read can hold a whole request; 0x02 gives reads of three, so one request arrives in three
  // pieces.
  const std::string request(vorlune::keeper::kRequest.begin(), vorlune::keeper::kRequest.end());
  // The first byte chooses the size of the reads the stream arrives in.
  corpus.add("fuzz_keeper_request", "one-request", "\x08" + request);
  corpus.add("fuzz_keeper_request", "two-in-one-write", "\x08" + request + request);
  // Three requests in one stream make the target loop through three complete exchanges.
  corpus.add("fuzz_keeper_request", "third-request", "\x08" + request + request + request);
  corpus.add("fuzz_keeper_request", "in-pieces-of-three", "\x02" + request);
  // Eight bytes make a whole-length frame, so the target judges them as a complete request rather
  // than a partial one.
  corpus.add("fuzz_keeper_request", "eight-wrong-bytes", "\x08VLMP01Q" + std::string(1, '\0'));
  // Seven bytes and then the end of the stream leave the frame partial.
  corpus.add("fuzz_keeper_request", "without-final-nul", "\x08VLMP01R");
}

void manifest_seeds(const Corpus& corpus) {
  // Each named manifest becomes one seed file of the update manifest target.
  for (const auto& [name, bytes] : vorlune::fuzzing::update_manifests())
    corpus.add("fuzz_update_manifest", name, bytes);
}

// One message of each request type with a payload that passes, as the page posts them.
void bridge_seeds(const Corpus& corpus) {
  using Json = nlohmann::json;
  // One 64-character token is used twice in the submit-league selectionTokens.
  const std::string token(64, 'c');
  const std::vector<std::pair<const char*, Json>> messages = {
      {"set-app-locale", {{"locale", "de"}}},
      {"select-folder", Json::object()},
      {"check-for-updates", Json::object()},
      {"install-update", Json::object()},
      {"telemetry-preference", Json::object()},
      {"set-telemetry-preference", {{"enabled", true}}},
      {"delete-telemetry-history", Json::object()},
      {"record-feature",
       {{"feature", "accepted"}, {"outcome", "ok"}, {"durationSeconds", 3}, {"diagnostic", {{"a", 1}}}}},
      {"pending-league-join", Json::object()},
      {"submit-league", {{"join", {{"period_id", "D-20260101T000000Z"}}}, {"selectionTokens", {token, token}}}},
      {"league-heartbeat", Json::object()},
      {"restart-application", Json::object()},
      {"download-job", {{"jobId", std::string(32, 'e')}}}};
  for (const auto& [type, payload] : messages) {
    // type and id are set after the payload is copied, so they overwrite any payload keys of the
    // same names; every message shares one id.
    Json message = payload;
    message["type"] = type;
    message["id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    corpus.add("fuzz_bridge_host_message", type, message.dump());
  }
}

}  // namespace

// Exits 2 on a wrong argument count and 1 on any std::exception, so a partly written corpus is
// reported as a failure.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vorlune-fuzz-seeds FOLDER\n";
    return 2;
  }
  try {
    // Each writer adds only under its own targets' folders, so the order of the calls does not
    // change the result.
    const Corpus corpus{fs::path(argv[1])};
    restorer_seeds(corpus);
    job_seeds(corpus);
    signer_seeds(corpus);
    signer_argument_seeds(corpus);
    updater_seeds(corpus);
    bridge_seeds(corpus);
    keeper_seeds(corpus);
    manifest_seeds(corpus);
  } catch (const std::exception& error) {
    std::cerr << "vorlune-fuzz-seeds: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
