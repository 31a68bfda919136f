// Two of the largest objects stream through the verifier in bounded memory.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "common/sha256.h"
#include "job_fixture.h"

namespace {

using vorlune::testing::json;

// The object size LargestObjectsPass treats as the largest accepted; the stream carries two of
// them.
constexpr std::size_t kObjectBytes = 67'108'848;

// Deterministic bytes of one object, produced piece by piece.
class ObjectBytes {
 public:
  // One reused 1 MiB buffer; the view from next stays valid only until the following call
  // overwrites it.
  explicit ObjectBytes(std::uint8_t seed) : seed_(seed), piece_(1 << 20, '\0') {}
  std::string_view next(std::size_t left) {
    const std::size_t n = std::min(left, piece_.size());
    // counter_ runs on across calls, so each byte depends only on its position and the seed, e.g.
    // seed 1 gives 1>>3 = 0 at position 0 and 132>>3 = 16 at position 1. A second instance with
    // the same seed repeats the sequence exactly.
    for (std::size_t i = 0; i < n; ++i) piece_[i] = static_cast<char>((counter_++ * 131 + seed_) >> 3);
    return std::string_view(piece_).substr(0, n);
  }

 private:
  std::uint8_t seed_;
  std::uint64_t counter_ = 0;
  std::string piece_;
};

// Hashes the object piece by piece, the same way the generator sends it, so the whole object is
// never held in memory.
std::string digest_of(std::uint8_t seed) {
  ObjectBytes bytes(seed);
  vorlune::Sha256 h;
  for (std::size_t left = kObjectBytes; left > 0;) {
    const auto piece = bytes.next(left);
    h.update(piece);
    left -= piece.size();
  }
  return h.finish_hex();
}

TEST(VerifierMemory, TwoLargestObjectsVerifyUnderSixteenMebibytes) {
  auto job = vorlune::testing::golden_job();
  const std::string input_sha = digest_of(1);
  const std::string output_sha = digest_of(2);
  auto& input = job.request["inputs"][0];
  input["plaintext_bytes"] = kObjectBytes;
  input["plaintext_sha256"] = input_sha;
  // Drops the metadata output so the stream carries just two large objects; the profile's expected
  // outputs are rewritten to that single entry below.
  job.request["outputs"].erase(1);
  auto& output = job.request["outputs"][0];
  output["plaintext_bytes"] = kObjectBytes;
  output["plaintext_sha256"] = output_sha;
  job.profile()["expected_outputs"] = json::array({{{"role", "inference.output"},
                                                    {"media_type", "text/plain"},
                                                    {"plaintext_bytes", kObjectBytes},
                                                    {"plaintext_sha256", output_sha}}});
  // The profile changed, so the contract digest is recomputed.
  job.reseal();

  std::string head = vorlune::testing::frame_of(job.request_text());
  ObjectBytes first(1), second(2);
  std::size_t first_left = kObjectBytes, second_left = kObjectBytes;
  bool head_sent = false;
  vorlune::testing::ChildRun run;
  run.args = {"ravave-dozized-remote-consumer-v1"};
  // Sends the request frame, then the seed-1 input, then the seed-2 output, one piece per call;
  // head and both counters are captured by reference and outlive the run. The empty view ends the
  // input.
  run.input_generator = [&]() -> std::string_view {
    if (!head_sent) {
      head_sent = true;
      return head;
    }
    if (first_left > 0) {
      const auto p = first.next(first_left);
      first_left -= p.size();
      return p;
    }
    if (second_left > 0) {
      const auto p = second.next(second_left);
      second_left -= p.size();
      return p;
    }
    return {};
  };
  const auto r = vorlune::testing::run_child(VERIFIER_PROGRAM, run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  auto proof_job = job;
  EXPECT_EQ(r.out, proof_job.expected_proof_frame());
  // The two objects total far more than this 16 MiB bound, so the verifier must hash them as they
  // stream.
  EXPECT_LT(r.peak_rss_kib, 16 * 1024) << "peak resident set in KiB";
}

}  // namespace
