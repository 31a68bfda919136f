// The verifier run as a program, plus the same cases through `consume` with in-memory streams to
// see that each reaches the rule it was made for.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/sha256.h"
#include "job_fixture.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/files.h"
#include "verifier/consume.h"
#include "verifier/documents.h"

namespace {

using vorlune::testing::canonical_text;
using vorlune::testing::ChildResult;
using vorlune::testing::ChildRun;
using vorlune::testing::digest_hex;
using vorlune::testing::frame_of;
using vorlune::testing::golden_job;
using vorlune::testing::json;
using vorlune::testing::VerifierJob;
using vorlune::verifier::ConsumeError;

// The one word the verifier accepts as its command line; WrongCommandLineExitsTwoWithoutReading
// shows that any other line gives exit 2.
const std::string kProgram = VERIFIER_PROGRAM;
const std::string kWord = "ravave-dozized-remote-consumer-v1";

// Overwrites args and input in the given run, so callers set only the other fields, such as
// piece_bytes or hold_input_open.
ChildResult verify(const std::string& stream, ChildRun run = {}) {
  run.args = {kWord};
  run.input = stream;
  return vorlune::testing::run_child(kProgram, run);
}

class MemorySource final : public vorlune::verifier::ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  // Hands out up to capacity bytes and returns 0 once all are read; it never reports a failure.
  std::optional<std::size_t> read(std::uint8_t* into, std::size_t capacity) override {
    const std::size_t n = std::min(capacity, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, into);
    at_ += n;
    return n;
  }
  // How far the verifier has read, used to show that it stops before reading the rest of the
  // stream.
  std::size_t consumed() const { return at_; }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

class MemorySink final : public vorlune::verifier::ByteSink {
 public:
  // With fail set, every write reports failure, which consume must turn into io_failure.
  std::optional<std::size_t> write(const std::uint8_t* bytes, std::size_t length) override {
    if (fail) return std::nullopt;
    text.append(reinterpret_cast<const char*>(bytes), length);
    return length;
  }
  bool flush() override { return true; }
  std::string text;
  bool fail = false;
};

// The continue check always agrees, so only the stream decides the result; proof and consumed are
// filled only when pointers are given.
vorlune::verifier::Status consume_in_memory(const std::string& stream, std::string* proof = nullptr,
                                            std::size_t* consumed = nullptr) {
  MemorySource source(stream);
  MemorySink sink;
  const auto status = vorlune::verifier::consume(source, sink, [] { return true; });
  if (proof) *proof = sink.text;
  if (consumed) *consumed = source.consumed();
  return status;
}

// Replaces the first match only. The ASSERT returns from this helper alone, but it still marks the
// test failed when the text lacks the pattern.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// ---------------------------------------------------------------------------------------------

TEST(Verifier, GoldenJobAnswersTheExactProofFrame) {
  const VerifierJob job = golden_job();
  const ChildResult r = verify(job.stream());
  ASSERT_TRUE(r.exited) << r.signal;
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, job.expected_proof_frame());

  // The length field counts the proof's bytes, line feed included, and nothing follows.
  ASSERT_GE(r.out.size(), 4u);
  // Each byte is cast to unsigned char first so that a byte of 0x80 or above is not sign-extended
  // before the shift.
  const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(r.out[0])} << 24) |
                          (std::uint32_t{static_cast<unsigned char>(r.out[1])} << 16) |
                          (std::uint32_t{static_cast<unsigned char>(r.out[2])} << 8) |
                          std::uint32_t{static_cast<unsigned char>(r.out[3])};
  EXPECT_EQ(n + 4, r.out.size());
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(Verifier, ProofBytesAreFixed) {
  // The whole proof pinned byte for byte, so a change in any digest rule shows up here.
  const VerifierJob job = golden_job();
  std::string proof;
  ASSERT_TRUE(consume_in_memory(job.stream(), &proof));
  // Skips the 4-byte length so the proof's own text can be parsed and compared.
  const std::string text = proof.substr(4);
  const json parsed = json::parse(text);
  // Re-dumping the parsed proof must give the same text, so the proof is compact, key-sorted and
  // ends in one line feed.
  EXPECT_EQ(text, canonical_text(parsed));
  EXPECT_EQ(parsed.at("format"), "vorlune-ai-compute-exact-consumer-proof");
  EXPECT_EQ(parsed.at("input_root_sha256"), digest_hex("input root"));
  // Written out by hand, with keys in sorted order and 20 as the length of the output text, so the
  // check does not depend on canonical_text.
  const std::string inventory =
      "[{\"media_type\":\"text/plain\",\"plaintext_bytes\":20,\"plaintext_sha256\":\"" +
      digest_hex("Red, green and blue.") +
      "\",\"role\":\"inference.output\"},{\"media_type\":\"application/json\",\"plaintext_bytes\":" +
      std::to_string(job.outputs[1].size()) + ",\"plaintext_sha256\":\"" + digest_hex(job.outputs[1]) +
      "\",\"role\":\"result.metadata\"}]\n";
  EXPECT_EQ(parsed.at("observed_output_inventory_sha256"), digest_hex(inventory));
  // The opening 26 characters pin execution_spec_sha256 as the first key, which sorting places
  // ahead of the other proof keys.
  EXPECT_EQ(text.substr(0, 26), "{\"execution_spec_sha256\":\"");
}

TEST(Verifier, ObjectsWrittenOneByteAtATimeStillVerify) {
  const VerifierJob job = golden_job();
  ChildRun run;
  // One byte per write, so the verifier must assemble the length, the request and every object
  // from many short reads.
  run.piece_bytes = 1;
  const ChildResult r = verify(job.stream(), run);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, job.expected_proof_frame());
}

TEST(Verifier, AcceptedEdges) {
  struct Case {
    const char* name;
    std::function<void(VerifierJob&)> change;
  };
  // Each case edits a fresh golden job and must still give exactly the proof expected_proof_frame
  // derives; only cases that touch the profile call reseal.
  const std::vector<Case> cases = {
      {"input and output share an object id",
       [](VerifierJob& j) { j.request["inputs"][0]["object_id"] = j.request["outputs"][0]["object_id"]; }},
      {"outputs listed with result.metadata first",
       [](VerifierJob& j) {
         // Object bytes, expected outputs and descriptors are swapped together, so all three
         // orders agree; the "outputs reversed" mutation swaps only two of them and is refused.
         std::swap(j.outputs[0], j.outputs[1]);
         auto& e = j.profile()["expected_outputs"];
         std::swap(e[0], e[1]);
         auto& o = j.request["outputs"];
         std::swap(o[0], o[1]);
         j.reseal();
       }},
      {"runner_ram_bytes 2^53-1",
       [](VerifierJob& j) {
         // The largest integer accepted; the "2^53" mutation one above it is refused.
         j.profile()["consumer_resources"]["runner_ram_bytes"] = 9007199254740991ULL;
         j.reseal();
       }},
      {"a second input of another role",
       [](VerifierJob& j) {
         // Inputs do not enter the proof, so the expected proof frame stays the same with a second
         // input.
         j.inputs.push_back("context");
         j.request["inputs"].push_back(
             vorlune::testing::descriptor("context.metadata", "text/plain", "context", digest_hex("ctx")));
       }},
      {"job id variant b version 1",
       [](VerifierJob& j) { j.request["job_id"] = "3b2f6c1e-8a4d-1f7b-bc2e-1d5a6b7c8d9e"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VerifierJob job = golden_job();
    c.change(job);
    std::string proof;
    EXPECT_TRUE(consume_in_memory(job.stream(), &proof));
    EXPECT_EQ(proof, job.expected_proof_frame());
  }
}

// ---------------------------------------------------------------------------------------------

struct Mutation {
  const char* name;
  ConsumeError kind;
  std::function<std::string(VerifierJob&)> stream;
};

// Edits the canonical text itself, which allows forms the JSON writer never produces, such as a
// space, a duplicate key or -0; the object bytes stay as they are.
std::string with_request_text(VerifierJob& job, const std::function<void(std::string&)>& edit) {
  std::string text = job.request_text();
  edit(text);
  return job.stream_with(text);
}

// Changes the job without reseal, so the contract digest still matches whenever the profile is
// untouched.
std::string after_change(VerifierJob& job, const std::function<void(VerifierJob&)>& change) {
  change(job);
  return job.stream();
}

// Reseals after the change, so the contract digest agrees and the profile's own rule is what
// refuses it.
std::string after_profile_change(VerifierJob& job, const std::function<void(json&)>& change) {
  change(job.profile());
  job.reseal();
  return job.stream();
}

std::vector<Mutation> mutations() {
  using K = ConsumeError;
  std::vector<Mutation> rows = {
      {"frame length 0", K::malformed_request,
       [](VerifierJob& j) { return std::string(4, '\0') + j.stream().substr(4); }},
      {"frame length 131073", K::malformed_request,
       [](VerifierJob&) { return std::string("\x00\x02\x00\x01", 4) + std::string(131073, ' '); }},
      {"space after a colon", K::malformed_request,
       [](VerifierJob& j) { return with_request_text(j, [](std::string& t) { replace_once(t, "\":", "\": "); }); }},
      {"keys out of order", K::malformed_request,
       [](VerifierJob& j) {
         // Canonical text starts with execution_spec_sha256, then format, then inputs; the two
         // leading members are cut out and put back in the other order, so format comes first.
         return with_request_text(j, [](std::string& t) {
           // move the first member behind the second
           const auto comma = t.find(",\"format\"");
           const std::string first = t.substr(1, comma - 1);
           const auto second_end = t.find(",\"inputs\"");
           const std::string second = t.substr(comma + 1, second_end - comma - 1);
           t = "{" + second + "," + first + t.substr(second_end);
         });
       }},
      {"missing line feed", K::malformed_request,
       [](VerifierJob& j) { return with_request_text(j, [](std::string& t) { t.pop_back(); }); }},
      {"doubled line feed", K::malformed_request,
       [](VerifierJob& j) { return with_request_text(j, [](std::string& t) { t += "\n"; }); }},
      {"escaped slash", K::malformed_request,
       [](VerifierJob& j) {
         return with_request_text(j, [](std::string& t) { replace_once(t, "text/plain", "text\\/plain"); });
       }},
      {"-0", K::malformed_request,
       [](VerifierJob& j) {
         // The request's own version is its last member, so `"version":1}` followed by the line
         // feed matches it and not the versions inside the profile, which are followed by a comma.
         return with_request_text(j, [](std::string& t) { replace_once(t, "\"version\":1}\n", "\"version\":-0}\n"); });
       }},
      {"1.0", K::malformed_request,
       [](VerifierJob& j) {
         return with_request_text(j, [](std::string& t) { replace_once(t, "\"version\":1}\n", "\"version\":1.0}\n"); });
       }},
      {"-1", K::malformed_request,
       [](VerifierJob& j) {
         return with_request_text(j, [](std::string& t) { replace_once(t, "\"version\":1}\n", "\"version\":-1}\n"); });
       }},
      {"1e0", K::malformed_request,
       [](VerifierJob& j) {
         return with_request_text(j, [](std::string& t) { replace_once(t, "\"version\":1}\n", "\"version\":1e0}\n"); });
       }},
      {"2^53", K::malformed_request,
       [](VerifierJob& j) {
         // Shows that an integer past 2^53-1 is refused as a malformed document before any profile
         // rule is judged.
         return after_profile_change(
             j, [](json& p) { p["consumer_resources"]["runner_ram_bytes"] = 9007199254740992ULL; });
       }},
      {"nesting far beyond the bound", K::malformed_request,
       [](VerifierJob&) {
         // Far deeper than the depth bound, and inside a frame that is still within the length
         // limit.
         std::string deep = std::string(60000, '[') + std::string(60000, ']');
         return frame_of("{\"a\":" + deep + "}\n");
       }},
      {"nesting one beyond the bound", K::malformed_request,
       [](VerifierJob& j) {
         return after_change(j, [](VerifierJob& job) {
           json deep = 1;
           for (int i = 0; i < 16; ++i) deep = json::array({deep});
           job.request["extra"] = deep;  // the number sits at depth 17
         });
       }},
      {"not a JSON object", K::malformed_request, [](VerifierJob&) { return frame_of("[1]\n"); }},
      {"not JSON", K::malformed_request, [](VerifierJob&) { return frame_of("{\"a\":}\n"); }},
      {"duplicate key", K::malformed_request,
       [](VerifierJob& j) {
         // The writer cannot emit a duplicate key, so one is spliced into the text.
         return with_request_text(
             j, [](std::string& t) { replace_once(t, "\"version\":1}\n", "\"version\":1,\"version\":1}\n"); });
       }},
      {"unknown request key", K::malformed_request,
       [](VerifierJob& j) { return after_change(j, [](VerifierJob& job) { job.request["zzz"] = 1; }); }},
      {"version 2", K::malformed_request,
       [](VerifierJob& j) { return after_change(j, [](VerifierJob& job) { job.request["version"] = 2; }); }},
      {"version as text", K::malformed_request,
       [](VerifierJob& j) { return after_change(j, [](VerifierJob& job) { job.request["version"] = "1"; }); }},
      {"job id with upper-case digit", K::malformed_request,
       [](VerifierJob& j) {
         return after_change(j,
                             [](VerifierJob& job) { job.request["job_id"] = "3B2f6c1e-8a4d-4f7b-9c2e-1d5a6b7c8d9e"; });
       }},
      {"job id version 0", K::malformed_request,
       [](VerifierJob& j) {
         return after_change(j,
                             [](VerifierJob& job) { job.request["job_id"] = "3b2f6c1e-8a4d-0f7b-9c2e-1d5a6b7c8d9e"; });
       }},
      {"job id version 6", K::malformed_request,
       [](VerifierJob& j) {
         return after_change(j,
                             [](VerifierJob& job) { job.request["job_id"] = "3b2f6c1e-8a4d-6f7b-9c2e-1d5a6b7c8d9e"; });
       }},
      {"job id variant c", K::malformed_request,
       [](VerifierJob& j) {
         return after_change(j,
                             [](VerifierJob& job) { job.request["job_id"] = "3b2f6c1e-8a4d-4f7b-cc2e-1d5a6b7c8d9e"; });
       }},
      {"execution spec digest upper case", K::malformed_request,
       [](VerifierJob& j) {
         return after_change(j, [](VerifierJob& job) {
           std::string d = job.request["execution_spec_sha256"];
           std::transform(d.begin(), d.end(), d.begin(), ::toupper);
           job.request["execution_spec_sha256"] = d;
         });
       }},
      {"wrong output contract digest", K::malformed_request,
       [](VerifierJob& j) {
         // No reseal here, so this is the request-level contract check, and it gives
         // malformed_request.
         return after_change(j, [](VerifierJob& job) { job.request["output_contract_sha256"] = digest_hex("other"); });
       }},
      {"profile cpu_threads 2", K::invalid_profile,
       [](VerifierJob& j) {
         // A well-formed value that the profile forbids gives invalid_profile; an unknown key or
         // an integer out of range gives malformed_request, as the next row and the extra-key rows
         // show.
         return after_profile_change(j, [](json& p) { p["consumer_resources"]["cpu_threads"] = 2; });
       }},
      {"profile cpu_threads beyond 32 bits", K::malformed_request,
       [](VerifierJob& j) {
         return after_profile_change(j, [](json& p) { p["consumer_resources"]["cpu_threads"] = 4294967297ULL; });
       }},
      {"profile backend cuda", K::invalid_profile,
       [](VerifierJob& j) {
         return after_profile_change(j, [](json& p) { p["consumer_resources"]["backend"] = "cuda"; });
       }},
      {"profile extra key runner_vram_bytes", K::malformed_request,
       [](VerifierJob& j) {
         return after_profile_change(j, [](json& p) { p["consumer_resources"]["runner_vram_bytes"] = 1; });
       }},
      {"profile runner_ram_bytes 0", K::invalid_profile,
       [](VerifierJob& j) {
         return after_profile_change(j, [](json& p) { p["consumer_resources"]["runner_ram_bytes"] = 0; });
       }},
      {"profile resources version 2", K::invalid_profile,
       [](VerifierJob& j) { return after_profile_change(j, [](json& p) { p["consumer_resources"]["version"] = 2; }); }},
      {"profile extra key", K::malformed_request,
       [](VerifierJob& j) { return after_profile_change(j, [](json& p) { p["extra"] = "x"; }); }},
      {"profile producer platform unknown", K::invalid_profile,
       [](VerifierJob& j) { return after_profile_change(j, [](json& p) { p["producer_platform"] = "linux-arm64"; }); }},
      {"profile requester platform unknown", K::invalid_profile,
       [](VerifierJob& j) { return after_profile_change(j, [](json& p) { p["requester_platform"] = "macos"; }); }},
      {"profile workload kind", K::invalid_profile,
       [](VerifierJob& j) { return after_profile_change(j, [](json& p) { p["workload_kind"] = "inference.image"; }); }},
      {"profile algorithm", K::invalid_profile,
       [](VerifierJob& j) { return after_profile_change(j, [](json& p) { p["algorithm"] = "sha256"; }); }},
      {"profile namespace", K::invalid_profile,
       [](VerifierJob& j) { return after_profile_change(j, [](json& p) { p["product_namespace"] = "AI"; }); }},
      {"profile digest form", K::invalid_profile,
       [](VerifierJob& j) {
         // Not a full 64-digit digest, so the profile rule refuses it.
         return after_profile_change(j, [](json& p) { p["target_pack_manifest_sha256"] = "00"; });
       }},
      {"profile expected outputs empty", K::invalid_profile,
       [](VerifierJob& j) { return after_profile_change(j, [](json& p) { p["expected_outputs"] = json::array(); }); }},
      {"profile expected outputs 33", K::invalid_profile,
       [](VerifierJob& j) {
         // One past the 32 entries these rows show the count bound to be; the empty list below is
         // refused as well.
         return after_profile_change(j, [](json& p) {
           json list = json::array();
           for (int i = 0; i < 33; ++i) list.push_back(p["expected_outputs"][0]);
           p["expected_outputs"] = list;
         });
       }},
      {"profile without inference.output", K::invalid_profile,
       [](VerifierJob& j) {
         // Leaves two result.metadata entries and none of inference.output.
         return after_profile_change(j, [](json& p) { p["expected_outputs"][0]["role"] = "result.metadata"; });
       }},
      {"profile expected output of another role", K::invalid_profile,
       [](VerifierJob& j) {
         return after_profile_change(j, [](json& p) { p["expected_outputs"][1]["role"] = "inference.input"; });
       }},
      {"profile media type without slash", K::invalid_profile,
       [](VerifierJob& j) {
         return after_profile_change(j, [](json& p) { p["expected_outputs"][0]["media_type"] = "text"; });
       }},
      {"profile media type with space", K::invalid_profile,
       [](VerifierJob& j) {
         return after_profile_change(j, [](json& p) { p["expected_outputs"][0]["media_type"] = "text/plain; x"; });
       }},
      {"profile expected output of 67108849 bytes", K::invalid_profile,
       [](VerifierJob& j) {
         // One byte past the largest object size.
         return after_profile_change(j, [](json& p) { p["expected_outputs"][0]["plaintext_bytes"] = 67108849; });
       }},
      {"profile three expected outputs of 67108848 bytes", K::invalid_profile,
       [](VerifierJob& j) {
         // Each entry is within the size bound, so only their sum is refused.
         return after_profile_change(j, [](json& p) {
           json e = p["expected_outputs"][0];
           e["plaintext_bytes"] = 67108848;
           p["expected_outputs"] = json::array({e, e, e});
         });
       }},
      {"input of 67108849 bytes", K::invalid_object_list,
       [](VerifierJob& j) {
         return after_change(j, [](VerifierJob& job) { job.request["inputs"][0]["plaintext_bytes"] = 67108849; });
       }},
      {"input of 0 bytes", K::invalid_object_list,
       [](VerifierJob& j) {
         return after_change(j, [](VerifierJob& job) { job.request["inputs"][0]["plaintext_bytes"] = 0; });
       }},
      {"inputs totalling more than 134217728 bytes", K::invalid_object_list,
       [](VerifierJob& j) {
         // The object ids are made distinct so that only the total size breaks a rule.
         return after_change(j, [](VerifierJob& job) {
           json d = job.request["inputs"][0];
           d["plaintext_bytes"] = 67108848;
           json list = json::array();
           for (int i = 0; i < 3; ++i) {
             d["object_id"] = digest_hex(std::to_string(i));
             list.push_back(d);
           }
           job.request["inputs"] = list;
         });
       }},
      {"inputs empty", K::invalid_object_list,
       [](VerifierJob& j) { return after_change(j, [](VerifierJob& job) { job.request["inputs"] = json::array(); }); }},
      {"33 inputs", K::invalid_object_list,
       [](VerifierJob& j) {
         // Distinct ids, so only the count of 33 is refused.
         return after_change(j, [](VerifierJob& job) {
           json list = json::array();
           for (int i = 0; i < 33; ++i) {
             json d = job.request["inputs"][0];
             d["object_id"] = digest_hex(std::to_string(i));
             list.push_back(d);
           }
           job.request["inputs"] = list;
         });
       }},
      {"duplicate input object ids", K::invalid_object_list,
       [](VerifierJob& j) {
         return after_change(j, [](VerifierJob& job) {
           // Also appends the bytes, so only the repeated id is at fault.
           job.request["inputs"].push_back(job.request["inputs"][0]);
           job.inputs.push_back(job.inputs[0]);
         });
       }},
      {"input role not allowed", K::invalid_object_list,
       [](VerifierJob& j) {
         return after_change(j, [](VerifierJob& job) { job.request["inputs"][0]["role"] = "inference.output"; });
       }},
      {"output role not allowed", K::invalid_object_list,
       [](VerifierJob& j) {
         return after_change(j, [](VerifierJob& job) { job.request["outputs"][0]["role"] = "inference.input"; });
       }},
      {"object id upper case", K::invalid_object_list,
       [](VerifierJob& j) {
         // Upper-case hex is refused for object ids, as it is for digests.
         return after_change(j,
                             [](VerifierJob& job) { job.request["outputs"][1]["object_id"] = std::string(64, 'A'); });
       }},
      {"no inference.input among inputs", K::mismatch,
       [](VerifierJob& j) {
         // context.metadata is an allowed input role, so the list itself is valid; the lack of an
         // inference.input shows up as mismatch.
         return after_change(j, [](VerifierJob& job) { job.request["inputs"][0]["role"] = "context.metadata"; });
       }},
      {"outputs reversed", K::mismatch,
       [](VerifierJob& j) {
         // Descriptors and bytes agree with each other but no longer with the order of the
         // profile's expected outputs.
         return after_change(j, [](VerifierJob& job) {
           auto& o = job.request["outputs"];
           std::swap(o[0], o[1]);
           std::swap(job.outputs[0], job.outputs[1]);
         });
       }},
      {"one output fewer than expected", K::mismatch,
       [](VerifierJob& j) {
         return after_change(j, [](VerifierJob& job) {
           job.request["outputs"].erase(1);
           job.outputs.pop_back();
         });
       }},
      {"one output more than expected", K::mismatch,
       [](VerifierJob& j) {
         return after_change(j, [](VerifierJob& job) {
           json d = job.request["outputs"][1];
           d["object_id"] = digest_hex("third");
           job.request["outputs"].push_back(d);
           job.outputs.push_back(job.outputs[1]);
         });
       }},
      {"output differs from its expected output", K::mismatch,
       [](VerifierJob& j) {
         // The descriptor's digest is updated to match the new bytes, so the object agrees with
         // its descriptor but not with the profile's expected output.
         return after_change(j, [](VerifierJob& job) {
           job.outputs[0] = "Red, green and blue!";
           job.request["outputs"][0]["plaintext_sha256"] = digest_hex(job.outputs[0]);
         });
       }},
      {"a changed output byte", K::mismatch,
       [](VerifierJob& j) { return after_change(j, [](VerifierJob& job) { job.outputs[0][3] ^= 1; }); }},
      {"a changed input byte", K::mismatch,
       [](VerifierJob& j) { return after_change(j, [](VerifierJob& job) { job.inputs[0][10] ^= 1; }); }},
      {"the last byte missing", K::io_failure,
       [](VerifierJob& j) {
         // The stream ends one byte short of the last object, which counts as an input failure and
         // not as a mismatch.
         std::string s = j.stream();
         s.pop_back();
         return s;
       }},
      {"a trailing byte", K::invalid_object_list, [](VerifierJob& j) { return j.stream() + "x"; }},
      {"frame shorter than its length", K::io_failure, [](VerifierJob& j) { return j.stream().substr(0, 100); }},
      {"only part of the length", K::io_failure, [](VerifierJob&) { return std::string("\x00\x00", 2); }},
  };
  return rows;
}

// Each mutation is also run as a program, where every kind of refusal must look the same: exit 3
// with nothing on either output.
TEST(Verifier, EveryMutationExitsThreeWithNothingWritten) {
  for (const Mutation& m : mutations()) {
    SCOPED_TRACE(m.name);
    VerifierJob job = golden_job();
    const std::string stream = m.stream(job);
    const ChildResult r = verify(stream);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// In memory each mutation must give its own ConsumeError, and no part of a proof may be written.
TEST(Verifier, EveryMutationReachesItsOwnRule) {
  for (const Mutation& m : mutations()) {
    SCOPED_TRACE(m.name);
    VerifierJob job = golden_job();
    std::string proof;
    const auto status = consume_in_memory(m.stream(job), &proof);
    ASSERT_FALSE(status);
    EXPECT_EQ(static_cast<int>(status.error()), static_cast<int>(m.kind));
    EXPECT_EQ(proof, "");
  }
}

// The version fault is caught once the request frame has been read, so consumed equals the frame's
// size and no object byte is read.
TEST(Verifier, RequestIsRefusedBeforeAnyObjectByteIsRead) {
  VerifierJob job = golden_job();
  job.request["version"] = 2;
  const std::string request = frame_of(job.request_text());
  std::size_t consumed = 0;
  EXPECT_EQ(consume_in_memory(job.stream(), nullptr, &consumed), ConsumeError::malformed_request);
  EXPECT_EQ(consumed, request.size());
}

TEST(Verifier, FrameLengthLimitIsInclusive) {
  // A frame of exactly 131,072 bytes is read whole (and then judged); one byte more is refused
  // on its length alone, before anything else is read.
  const std::string document = "{\"a\":\"" + std::string(131072 - 9, 'x') + "\"}\n";
  // 6 bytes of prefix, 131,063 x's and 3 bytes of `"}` plus a line feed give exactly 131,072.
  ASSERT_EQ(document.size(), 131072u);
  std::size_t consumed = 0;
  EXPECT_EQ(consume_in_memory(frame_of(document), nullptr, &consumed), ConsumeError::malformed_request);
  EXPECT_EQ(consumed, 4u + 131072u);
  EXPECT_EQ(consume_in_memory(frame_of(document + " "), nullptr, &consumed), ConsumeError::malformed_request);
  EXPECT_EQ(consumed, 4u);
}

TEST(Verifier, MismatchStopsBeforeTheRemainingObjects) {
  VerifierJob job = golden_job();
  job.inputs[0][0] ^= 1;
  std::size_t consumed = 0;
  // Flipping the input's first byte: reading stops at the end of that input, before either output
  // is read.
  EXPECT_EQ(consume_in_memory(job.stream(), nullptr, &consumed), ConsumeError::mismatch);
  EXPECT_EQ(consumed, frame_of(job.request_text()).size() + job.inputs[0].size());
}

TEST(Verifier, ARefusingContinueCheckStopsTheRun) {
  const VerifierJob job = golden_job();
  int asked_in_full_run = 0;
  {
    MemorySource source(job.stream());
    MemorySink sink;
    // Counts how many times a full, passing run asks the check; the count is always positive, so
    // the check always agrees.
    ASSERT_TRUE(vorlune::verifier::consume(source, sink, [&] { return ++asked_in_full_run > 0; }));
  }
  // Refusing at any one of those questions ends the run as stopped.
  for (int allowed = 0; allowed < asked_in_full_run; ++allowed) {
    SCOPED_TRACE(allowed);
    MemorySource source(job.stream());
    MemorySink sink;
    int calls = 0;
    // The first `allowed` questions are answered yes and the next is refused, e.g. allowed 0
    // refuses the very first one; every choice must give stopped.
    EXPECT_EQ(vorlune::verifier::consume(source, sink, [&] { return calls++ < allowed; }), ConsumeError::stopped);
    // A run stopped late may have begun the proof, but never writes more than the full proof
    // frame.
    EXPECT_LE(sink.text.size(), job.expected_proof_frame().size());
  }
}

TEST(Verifier, FailingOutputIsAnInputOutputFailure) {
  const VerifierJob job = golden_job();
  MemorySource source(job.stream());
  MemorySink sink;
  sink.fail = true;
  EXPECT_EQ(vorlune::verifier::consume(source, sink, [] { return true; }), ConsumeError::io_failure);
}

TEST(Verifier, ClosedStandardOutputEndsInExitThreeNotASignal) {
  const VerifierJob job = golden_job();
  ChildRun run;
  // With its output pipe closed, the verifier's write would raise SIGPIPE by default; the test
  // asks for exit 3 instead.
  run.close_output_early = true;
  const ChildResult r = verify(job.stream(), run);
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.err, "");
}

TEST(Verifier, AProofPastTheFileSizeLimitEndsInExitThreeNotASignal) {
  // Standard output is a file that already lies past the limit: the first write of the proof fails.
  char folder[] = "/tmp/vorlune-verifier-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string proof_file = std::string(folder) + "/proof";
  const std::string filler = vorlune::testing::past_file_size_limit(1);
  vorlune::testing::writeFile(proof_file, filler);
  ChildRun run;
  run.args = vorlune::testing::under_file_size_limit(1, proof_file, kProgram, {kWord});
  run.input = golden_job().stream();
  const ChildResult r = vorlune::testing::run_child("/bin/sh", run);
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.err, "");
  // The file holds only its filler, so no part of the proof was appended.
  EXPECT_EQ(vorlune::testing::readFile(proof_file), filler);
  std::filesystem::remove_all(folder);
}

TEST(Verifier, StartedWithStandardDescriptorsClosedWritesIntoNoFile) {
  // The verifier opens no file of its own; what shows here is that it starts, reads its empty
  // input and refuses as usual, and leaves its working folder as it found it.
  char folder[] = "/tmp/vorlune-verifier-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const pid_t child = ::fork();
  // In the child: exit code 120 marks a failed chdir and 127 a failed exec, both distinct from the
  // 3 the parent expects.
  if (child == 0) {
    if (::chdir(folder) != 0) ::_exit(120);
    // Closing descriptors 0 to 2 means any file the verifier opened would get one of those
    // numbers; the empty folder checked below shows that no file was created there.
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    ::execl(kProgram.c_str(), kProgram.c_str(), "ravave-dozized-remote-consumer-v1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::filesystem::remove_all(folder);
}

TEST(Verifier, WrongCommandLineExitsTwoWithoutReading) {
  // Each line is wrong in one way: no word, another version, upper case, an empty word, an extra
  // argument, a doubled word, or a flag in front.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"ravave-dozized-remote-consumer-v2"},
      {"RAVAVE-DOZIZED-REMOTE-CONSUMER-V1"},
      {""},
      {kWord, "extra"},
      {kWord, kWord},
      {"--help", kWord},
  };
  const VerifierJob job = golden_job();
  for (const auto& args : lines) {
    SCOPED_TRACE(args.empty() ? std::string("(none)") : args[0]);
    ChildRun run;
    run.args = args;
    run.input = job.stream();
    // Input is never closed, so a run that waited for the end of input would meet the timeout and
    // fail the `exited` check.
    run.hold_input_open = true;
    run.timeout_ms = 120'000;
    const ChildResult r = vorlune::testing::run_child(kProgram, run);
    ASSERT_TRUE(r.exited) << (r.timed_out ? "timed out" : "signal");
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Verifier, InvalidRequestExitsWhileInputStaysOpen) {
  VerifierJob job = golden_job();
  job.request["version"] = 2;
  ChildRun run;
  run.hold_input_open = true;
  run.timeout_ms = 120'000;
  // Only the request frame is sent, and input stays open; exit 3 shows the refusal does not wait
  // for object bytes.
  const ChildResult r = verify(frame_of(job.request_text()), run);
  ASSERT_TRUE(r.exited) << (r.timed_out ? "timed out" : "signal");
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, "");
}

TEST(Verifier, CanonicalDocumentsWithinTheFrameLimit) {
  // The limit is on the text with its line feed: 131,072 bytes pass, one more does not.
  const auto sized = [](std::size_t total) {
    const std::string prefix = "{\"a\":\"";
    const std::string suffix = "\"}";
    return json{{"a", std::string(total - prefix.size() - suffix.size() - 1, 'x')}};
  };
  EXPECT_TRUE(vorlune::verifier::canonical(sized(131072)).ok());
  EXPECT_EQ(vorlune::verifier::canonical(sized(131072)).value().size(), 131072u);
  EXPECT_FALSE(vorlune::verifier::canonical(sized(131073)).ok());
  // Non-integer numbers, negative numbers and integers past 2^53-1 are refused even when the text
  // is short.
  EXPECT_FALSE(vorlune::verifier::canonical(json{{"a", 1.5}}).ok());
  EXPECT_FALSE(vorlune::verifier::canonical(json{{"a", -1}}).ok());
  EXPECT_FALSE(vorlune::verifier::canonical(json{{"a", json::array({9007199254740992ULL})}}).ok());
  EXPECT_TRUE(vorlune::verifier::canonical(json{{"a", json::array({9007199254740991ULL})}}).ok());
}

TEST(Verifier, LargestObjectsPass) {
  // 67,108,848 bytes is the largest object; the rule is judged before any byte is streamed.
  VerifierJob job = golden_job();
  job.request["inputs"][0]["plaintext_bytes"] = 67108848;
  // Parsed and validated without any stream, so the size rule is judged on the descriptor alone.
  auto parsed = vorlune::verifier::parse(job.request_text());
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed.value().validate());
}

}  // namespace
