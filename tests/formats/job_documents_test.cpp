// The shared document rules on their own: what the worker and the verifier both build on.
#include <gtest/gtest.h>

#include "common/sha256.h"
#include "formats/job/documents.h"

namespace {

using namespace vorlune::formats::job;

// counted_integer(value, max) accepts an integer from 1 to max, signed or unsigned; zero, a
// negative value, anything above max, a float even if whole, and a string all fail.
TEST(SharedDocuments, ValueRules) {
  EXPECT_EQ(counted_integer(Json(1), 1), 1u);
  EXPECT_EQ(counted_integer(Json(std::int64_t{5}), 5), 5u);  // a signed integer above 0 counts
  EXPECT_FALSE(counted_integer(Json(0), 10));
  EXPECT_FALSE(counted_integer(Json(11), 10));
  EXPECT_FALSE(counted_integer(Json(-1), 10));
  EXPECT_FALSE(counted_integer(Json(1.0), 10));
  EXPECT_FALSE(counted_integer(Json("1"), 10));

  // A digest is exactly 64 lowercase hex characters; the 'A' string fails on case and the
  // 63-character one on length.
  EXPECT_TRUE(is_digest_string(Json(std::string(64, 'a'))));
  EXPECT_FALSE(is_digest_string(Json(std::string(64, 'A'))));
  EXPECT_FALSE(is_digest_string(Json(std::string(63, 'a'))));
  EXPECT_TRUE(is_uuid_string(Json("0f1e2d3c-4b5a-0968-c776-655443322110")));  // no version rule here
  // UUIDs must be lowercase and hyphenated; upper case fails, and so does the same value without
  // hyphens.
  EXPECT_FALSE(is_uuid_string(Json("0F1E2D3C-4B5A-4968-8776-655443322110")));
  EXPECT_FALSE(is_uuid_string(Json("0f1e2d3c4b5a49688776655443322110")));

  // has_exact_keys wants exactly the listed keys, no fewer and no more, and a non-object fails
  // even against an empty list.
  EXPECT_TRUE(has_exact_keys(Json{{"a", 1}, {"b", 2}}, {"a", "b"}));
  EXPECT_FALSE(has_exact_keys(Json{{"a", 1}}, {"a", "b"}));
  EXPECT_FALSE(has_exact_keys(Json{{"a", 1}, {"b", 2}, {"c", 3}}, {"a", "b"}));
  EXPECT_FALSE(has_exact_keys(Json::array(), {}));
}

TEST(SharedDocuments, FrameLength) {
  // Lengths take four bytes, most significant first: 0x01020304 encodes as 1, 2, 3, 4.
  const auto bytes = encode_frame_length(0x01020304);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(decode_frame_length(bytes.data()), 0x01020304u);
}

TEST(SharedDocuments, RunnerResourcesForms) {
  // The cpu document has five keys at version 1; the cuda one is version 2 with runner_vram_bytes
  // as a sixth key, and RAM up to 2^53 − 1 is accepted.
  const Json cpu{{"format", "vorlune-ravave-dozized-runner-resources"},
                 {"version", 1},
                 {"backend", "cpu"},
                 {"cpu_threads", 4096},
                 {"runner_ram_bytes", 9007199254740991ULL}};
  Json cuda = cpu;
  cuda["backend"] = "cuda";
  cuda["version"] = 2;
  cuda["runner_vram_bytes"] = 1;

  ASSERT_TRUE(decode_runner_resources(cpu, ResourcesForm::by_backend));
  EXPECT_TRUE(runner_resources_valid(*decode_runner_resources(cpu, ResourcesForm::by_backend)));
  ASSERT_TRUE(decode_runner_resources(cuda, ResourcesForm::by_backend));
  EXPECT_TRUE(runner_resources_valid(*decode_runner_resources(cuda, ResourcesForm::by_backend)));
  EXPECT_FALSE(decode_runner_resources(cuda, ResourcesForm::cpu_only));  // six keys

  // A value counts as invalid if it either fails to decode or decodes but fails the range checks.
  const auto invalid = [](Json value) {
    const auto decoded = decode_runner_resources(value, ResourcesForm::by_backend);
    return !decoded || !runner_resources_valid(*decoded);
  };
  Json v = cpu;
  // cpu_threads must lie from 1 to 4096, so 4097 and 0 both fail.
  v["cpu_threads"] = 4097;
  EXPECT_TRUE(invalid(v));
  v["cpu_threads"] = 0;
  EXPECT_TRUE(invalid(v));
  v = cpu;
  // 2^53 is one past the largest accepted RAM figure.
  v["runner_ram_bytes"] = 9007199254740992ULL;
  EXPECT_TRUE(invalid(v));
  v = cpu;
  v["runner_vram_bytes"] = 1;  // six keys with backend "cpu"
  EXPECT_TRUE(invalid(v));
  v = cuda;
  // Backend and version must agree, so cuda at version 1 fails.
  v["version"] = 1;
  EXPECT_TRUE(invalid(v));
  v = cpu;
  v["backend"] = "metal";
  EXPECT_TRUE(invalid(v));
  v = cpu;
  v["format"] = "other";
  EXPECT_TRUE(invalid(v));
}

TEST(SharedDocuments, ObjectIdIgnoresTheByteCount) {
  const std::string sha(64, 'b');
  // The id is the SHA-256 of one JSON line with sorted keys and a trailing newline, built from
  // media type, plaintext digest and role; changing any one of the three changes the id.
  const std::string id = object_id_for("application/json", sha, "inference.input");
  EXPECT_EQ(id, vorlune::sha256_hex("{\"media_type\":\"application/json\",\"plaintext_sha256\":\"" + sha +
                                    "\",\"role\":\"inference.input\"}\n"));
  EXPECT_NE(id, object_id_for("text/plain", sha, "inference.input"));
  EXPECT_NE(id, object_id_for("application/json", std::string(64, 'c'), "inference.input"));
  EXPECT_NE(id, object_id_for("application/json", sha, "context.metadata"));
}

TEST(SharedDocuments, DescriptorsAndExpectedOutputs) {
  const Json d{{"object_id", std::string(64, 'a')},
               {"role", "r"},
               {"media_type", "a/b"},
               {"plaintext_bytes", 3},
               {"plaintext_sha256", std::string(64, 'b')}};
  // A descriptor has exactly these five keys; an extra key, or a byte count given as a string,
  // makes decoding fail.
  ASSERT_TRUE(decode_object_descriptor(d));
  Json extra = d;
  extra["x"] = 1;
  EXPECT_FALSE(decode_object_descriptor(extra));
  Json typed = d;
  typed["plaintext_bytes"] = "3";
  EXPECT_FALSE(decode_object_descriptor(typed));

  const ExpectedOutput e{"inference.output", "text/plain", 5, std::string(64, 'c')};
  // to_json writes sorted keys with no trailing newline, unlike the object id text, and decoding
  // that output gives back an equal value.
  EXPECT_EQ(to_json(e).dump(), "{\"media_type\":\"text/plain\",\"plaintext_bytes\":5,\"plaintext_sha256\":\"" +
                                   std::string(64, 'c') + "\",\"role\":\"inference.output\"}");
  EXPECT_EQ(decode_expected_output(to_json(e)), e);
}

}  // namespace
