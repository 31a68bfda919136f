// The worker's runner and consumer modes run as the built program from installation roots laid
// out by the fixture; every tampered row is sealed again so that it reaches its own check.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "installation_fixture.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/files.h"
#include "tiny_model.h"

namespace {

namespace fs = std::filesystem;
using vorlune::testing::canonical_of;
using vorlune::testing::ChildResult;
using vorlune::testing::ChildRun;
using vorlune::testing::frame_bytes;
using vorlune::testing::Installation;
using vorlune::testing::InstallationSpec;
using vorlune::testing::json;
using vorlune::testing::ResponseParts;
using vorlune::testing::sha256_text;

// Path of the built worker program, supplied by the build as WORKER_PROGRAM; every mode test below
// starts this binary as a child process.
const std::string kWorker = WORKER_PROGRAM;
const std::string kVerifier = VERIFIER_PROGRAM;
// The worker's only failure output. Rows refused before the inference library is touched must
// print exactly this line; later refusals may print library log lines first, but must still end
// with it.
const std::string kFailureLine = "common_compute_ai_text_worker_failed\n";
// First argument naming the runner mode, which reads a request stream and writes a response frame.
const std::string kRunner = "ravave-dozized-runner-v1";
// First argument naming the consumer mode, which reads a request stream followed by a retained
// response.
const std::string kConsumer = "ravave-dozized-consumer-v1";
// Chat template embedded in every tiny model and copied into each spec, so the installation's
// template matches the models' own.
const std::string kTemplate = "{% for message in messages %}<|im_start|>{{ message.role }}{% endfor %}";
// The rendered prompt ends in "\n" (198); the scripted model answers three tokens, then <|im_end|>.
const std::vector<int> kShortChain{198, 1234, 5678, 42, 151645};

// Starts the worker in one mode with `input` on standard input. When no environment or working
// folder is given, it uses the installation's own environment and its bin/ folder, which the
// passing rows rely on.
ChildResult run_mode(const Installation& installation, const std::string& mode, const std::string& input,
                     std::optional<std::vector<std::string>> env = std::nullopt, std::string cwd = {}) {
  ChildRun run;
  run.args = {mode};
  // An explicitly passed environment replaces the default in full, so the environment rows can
  // leave out or alter the identity variable.
  run.env = env ? *env : installation.environment();
  // The working folder defaults to bin/. WorkingFolderAndEnvironment passes other folders to show
  // that any other folder is refused.
  run.cwd = cwd.empty() ? installation.bin().string() : cwd;
  run.input = input;
  return vorlune::testing::run_child(kWorker, run);
}

// Fixture that builds the tiny models once per suite and gives each test fresh installation roots
// in its own temporary folder.
class RunnerModes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The models live in a suite-wide temporary folder, so they are built once and shared by every
    // test in RunnerModes.
    models_ = std::make_unique<vorlune::testing::TempDir>();
    short_model_ = vorlune::testing::make_tiny_model(
        models_->file("short.gguf"),
        {"--chat-template", kTemplate, "--chain", vorlune::testing::chain_option(kShortChain)})[0];
    // Long chain: 198 ends the prompt, then ids 1000 through 1069 follow, 70 tokens with no end
    // token. A 64-token output limit therefore stops at 1063.
    std::vector<int> long_chain{198};
    for (int id = 1000; id < 1070; ++id) long_chain.push_back(id);
    long_model_ = vorlune::testing::make_tiny_model(
        models_->file("long.gguf"),
        {"--chat-template", kTemplate, "--embedding", "128", "--chain", vorlune::testing::chain_option(long_chain)})[0];
    // A model built with a different seed. It is paired with the first model as a second pack
    // entry where a test needs two files.
    second_model_ = vorlune::testing::make_tiny_model(models_->file("second.gguf"),
                                                      {"--chat-template", kTemplate, "--seed", "7"})[0];
    // Rows that must fail before any model is loaded carry a small stand-in object: copying and
    // hashing a real model for each of them would only cost time.
    stand_in_model_ = models_->file("stand-in.gguf");
    // A 4096-byte file of 'g' bytes. It is not a loadable model, so the inference library refuses
    // it; rows using it must fail on their own check first.
    std::ofstream(stand_in_model_, std::ios::binary) << std::string(4096, 'g');
  }
  static void TearDownTestSuite() { models_.reset(); }

  // Builds a spec from the short model and the shared template, lets the caller adjust it, then
  // lays out a new root named root0, root1 and so on.
  std::unique_ptr<Installation> install(std::function<void(InstallationSpec&)> adjust = {}) {
    InstallationSpec spec;
    spec.model_sources = {short_model_};
    spec.chat_template = kTemplate;
    if (adjust) adjust(spec);
    // count_ gives every call a distinct root, so several installations in one test never share
    // files.
    return std::make_unique<Installation>(dir_.path() / ("root" + std::to_string(count_++)), spec);
  }

  // A runner response of the short model's job, for the consumer tests.
  std::string runner_response(const Installation& installation) {
    // The runner's stdout is the response frame that the consumer and verifier tests replay.
    const ChildResult r = run_mode(installation, kRunner, installation.request_stream());
    // On failure only the last 2000 bytes of stderr are shown. For example, a 5000-byte log is cut
    // from offset 3000.
    EXPECT_EQ(r.exit_status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    return r.out;
  }

  // Checks the fixed failure contract: a normal exit with status 2, nothing on stdout, and stderr
  // either exactly the failure line or ending in it, depending on before_library.
  static void expect_failure(const ChildResult& r, bool before_library) {
    // A child killed by a signal never wrote the failure line, so the later checks would be
    // meaningless.
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    if (before_library) {
      EXPECT_EQ(r.err, kFailureLine);
    } else {
      // Guards the substr below: stderr shorter than the line would make the suffix check read
      // past its start.
      ASSERT_GE(r.err.size(), kFailureLine.size());
      EXPECT_EQ(r.err.substr(r.err.size() - kFailureLine.size()), kFailureLine);
    }
  }

  // Per-test temporary folder that holds every installation root made by install().
  vorlune::testing::TempDir dir_;
  int count_ = 0;
  // static inline lets these be defined in the class. Suite setup fills them and suite teardown
  // drops the model folder.
  static inline std::unique_ptr<vorlune::testing::TempDir> models_;
  static inline std::string short_model_, long_model_, second_model_, stand_in_model_;
};

// ---- runner

TEST_F(RunnerModes, RunnerWritesAResponseEndingAtEndOfGeneration) {
  // Default spec: the short model, greedy "reproducible" sampling, 64 output tokens and 512
  // context tokens.
  const auto installation = install();
  const ChildResult r = run_mode(*installation, kRunner, installation->request_stream());
  ASSERT_EQ(r.exit_status, 0);
  const auto parts = vorlune::testing::split_response(r.out);
  ASSERT_TRUE(parts.has_value());
  const json response = json::parse(parts->document);
  // The response document must already be in canonical form: re-serialising the parsed value has
  // to give the same bytes.
  EXPECT_EQ(parts->document, canonical_of(response));
  EXPECT_EQ(response.at("format"), "vorlune-ravave-dozized-installed-runner-response");
  EXPECT_EQ(response.at("schema_version"), 1);
  EXPECT_EQ(response.at("job_id"), installation->request["execution_spec"]["job_id"]);
  EXPECT_EQ(response.at("execution_spec_sha256"), installation->request["execution_spec"]["execution_spec_sha256"]);
  const json& outputs = response.at("outputs");
  // The descriptors are checked in order, output text first and metadata second, and each must
  // carry the byte count and SHA-256 of the bytes that were actually framed.
  EXPECT_EQ(outputs[0], json({{"role", "inference.output"},
                              {"media_type", "text/plain"},
                              {"plaintext_bytes", parts->output_text.size()},
                              {"plaintext_sha256", sha256_text(parts->output_text)}}));
  EXPECT_EQ(outputs[1], json({{"role", "result.metadata"},
                              {"media_type", "application/json"},
                              {"plaintext_bytes", parts->generation.size()},
                              {"plaintext_sha256", sha256_text(parts->generation)}}));

  const json generation = json::parse(parts->generation);
  EXPECT_EQ(parts->generation, canonical_of(generation));
  EXPECT_EQ(generation.at("format"), "vorlune-ai-ravave-dozized-generation");
  EXPECT_EQ(generation.at("version"), 2);
  EXPECT_EQ(generation.at("stop_reason"), "end_of_generation");
  // The chain gives three answer tokens before the end token, so three are counted as output.
  EXPECT_EQ(generation.at("output_tokens"), 3);
  EXPECT_GE(generation.at("prompt_tokens").get<int>(), 1);
  // The expected ids are the chain after the prompt's 198: 1234, 5678, 42 and the end token
  // 151645. The list keeps the end token even though output_tokens is 3.
  EXPECT_EQ(generation.at("token_ids"), json(std::vector<int>(kShortChain.begin() + 1, kShortChain.end())));
  // The generation document binds the exact input object bytes through their digest.
  EXPECT_EQ(generation.at("input_plaintext_sha256"), sha256_text(installation->input_object()));
  EXPECT_FALSE(parts->output_text.empty());
}

TEST_F(RunnerModes, RunnerStopsAtTheOutputLimit) {
  // Only the model differs from the default; the output limit stays at 64, below the long chain's
  // 70 tokens.
  const auto installation = install([&](InstallationSpec& s) { s.model_sources = {long_model_}; });
  const ChildResult r = run_mode(*installation, kRunner, installation->request_stream());
  ASSERT_EQ(r.exit_status, 0);
  const auto parts = vorlune::testing::split_response(r.out);
  ASSERT_TRUE(parts.has_value());
  const json generation = json::parse(parts->generation);
  EXPECT_EQ(generation.at("stop_reason"), "output_limit");
  // 64 tokens taken from the long chain starting at 1000, so the last one is 1000 + 63 = 1063.
  EXPECT_EQ(generation.at("output_tokens"), 64);
  ASSERT_EQ(generation.at("token_ids").size(), 64u);
  EXPECT_EQ(generation.at("token_ids")[0], 1000);
  EXPECT_EQ(generation.at("token_ids")[63], 1063);

  // And it replays.
  const ChildResult c = run_mode(*installation, kConsumer, installation->request_stream() + r.out);
  EXPECT_EQ(c.exit_status, 0);
  EXPECT_EQ(c.out, r.out);
}

TEST_F(RunnerModes, RunnerRefusesOutputBeyondTheByteBudget) {
  // 30 bytes cannot hold the output text and the generation document together.
  const auto installation = install([](InstallationSpec& s) { s.maximum_output_bytes = 30; });
  expect_failure(run_mode(*installation, kRunner, installation->request_stream()), false);
}

TEST_F(RunnerModes, RequiredOutputRolesInEitherOrder) {
  const auto installation = install();
  // Reversed order of the two roles that the default request lists.
  installation->request["execution_spec"]["required_output_roles"] =
      json::array({"result.metadata", "inference.output"});
  EXPECT_EQ(run_mode(*installation, kRunner, installation->request_stream()).exit_status, 0);
}

// Both modes write their response to standard output; one that lies past the file-size limit
// fails the write, which ends in the fixed failure line rather than a death by SIGXFSZ.
TEST_F(RunnerModes, AResponsePastTheFileSizeLimitIsTheFixedFailure) {
  const auto installation = install();
  const std::string response = runner_response(*installation);
  // Each case runs the worker through /bin/sh under a file-size limit. The control answers on a
  // pipe, where the limit does not apply, and must succeed.
  const struct {
    const char* name;
    std::string mode;
    std::string input;
    bool to_file;
  } cases[] = {
      {"control: the runner under the limit, answering on a pipe", kRunner, installation->request_stream(), false},
      {"runner", kRunner, installation->request_stream(), true},
      {"consumer", kConsumer, installation->request_stream() + response, true},
  };
  // Filler whose size already lies past the limit. Any write the worker makes to the file would
  // cross the limit.
  const std::string filler = vorlune::testing::past_file_size_limit(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = c.to_file ? (dir_.path() / (c.mode + ".out")).string() : std::string();
    // The output file is filled in advance, so the check at the end can prove that the worker
    // added no byte to it.
    if (c.to_file) vorlune::testing::writeFile(out, filler);
    ChildRun run;
    // Builds the shell arguments that set the limit and redirect the worker's stdout to `out`;
    // with an empty `out` the stdout stays a pipe.
    run.args = vorlune::testing::under_file_size_limit(1, out, kWorker, {c.mode});
    run.env = installation->environment();
    run.cwd = installation->bin().string();
    run.input = c.input;
    const ChildResult r = vorlune::testing::run_child("/bin/sh", run);
    if (!c.to_file) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_TRUE(vorlune::testing::split_response(r.out).has_value());
      continue;
    }
    expect_failure(r, false);
    // The file still holds only the filler, so the failed write left nothing behind.
    EXPECT_EQ(vorlune::testing::readFile(out), filler);
  }
}

// ---- consumer

TEST_F(RunnerModes, ConsumerEchoesTheRetainedResponseByteForByte) {
  const auto installation = install();
  const std::string response = runner_response(*installation);
  const ChildResult c = run_mode(*installation, kConsumer, installation->request_stream() + response);
  ASSERT_EQ(c.exit_status, 0);
  // The consumer must not re-render the response: its output equals the retained frame exactly.
  EXPECT_EQ(c.out, response);
}

TEST_F(RunnerModes, ExploreTracesReplay) {
  // Explore sampling draws tokens with randomness. The consumer must still replay the retained
  // trace and echo it unchanged.
  const auto installation = install([](InstallationSpec& s) { s.sampling_profile = "explore"; });
  const std::string response = runner_response(*installation);
  ASSERT_FALSE(response.empty());
  const ChildResult c = run_mode(*installation, kConsumer, installation->request_stream() + response);
  EXPECT_EQ(c.exit_status, 0);
  EXPECT_EQ(c.out, response);
}

TEST_F(RunnerModes, RetainedResponseMutationsFail) {
  const auto installation = install();
  const std::string response = runner_response(*installation);
  const auto original = vorlune::testing::split_response(response);
  ASSERT_TRUE(original.has_value());

  struct Row {
    const char* name;
    bool before_library;
    // Each row edits a copy of the split parts and returns the complete retained frame that the
    // consumer will read.
    std::function<std::string(ResponseParts&)> mutate;  // returns the retained frame
  };
  // Re-serialises the edited generation document canonically and reseals the descriptors' sizes
  // and digests. Without that, every row would stop at a digest mismatch instead of its own check.
  const auto with_generation = [](ResponseParts& p, const std::function<void(json&)>& change) {
    json g = json::parse(p.generation);
    change(g);
    p.generation = canonical_of(g);
    return vorlune::testing::reseal_response(p);
  };
  const std::vector<Row> rows = {
      {"greedy trace with one changed id", false,
       [&](ResponseParts& p) { return with_generation(p, [](json& g) { g["token_ids"][1] = 5679; }); }},
      {"output text differs in one byte", false,
       [](ResponseParts& p) {
         // Flips the lowest bit of the first output byte. After resealing, the descriptor matches,
         // so only replay can catch the change.
         p.output_text[0] ^= 1;
         return vorlune::testing::reseal_response(p);
       }},
      {"output text with extra bytes at its end", false,
       [](ResponseParts& p) {
         p.output_text += "x";
         return vorlune::testing::reseal_response(p);
       }},
      {"stop reason changed", true,
       [&](ResponseParts& p) { return with_generation(p, [](json& g) { g["stop_reason"] = "output_limit"; }); }},
      {"rendered prompt digest changed", false,
       [&](ResponseParts& p) {
         // Any digest that is not the rendered prompt's own digest.
         return with_generation(p, [](json& g) { g["rendered_prompt_sha256"] = sha256_text("x"); });
       }},
      {"prompt token count changed", false,
       [&](ResponseParts& p) {
         // Reads the recorded prompt count and stores it plus one.
         return with_generation(p, [](json& g) { g["prompt_tokens"] = g["prompt_tokens"].get<int>() + 1; });
       }},
      {"one token id too many", true,
       [&](ResponseParts& p) { return with_generation(p, [](json& g) { g["token_ids"].push_back(7); }); }},
      {"token id 2147483648", true,
       [&](ResponseParts& p) { return with_generation(p, [](json& g) { g["token_ids"][0] = 2147483648ULL; }); }},
      {"token id 1.0", true,
       [&](ResponseParts& p) {
         json g = json::parse(p.generation);
         std::string text = canonical_of(g);
         // Relies on sorted keys and the short model's first answer id, 1234. The edit turns that
         // id into the float literal 1234.0 while the document stays otherwise canonical.
         const std::string from = "\"token_ids\":[1234,";
         text.replace(text.find(from), from.size(), "\"token_ids\":[1234.0,");
         p.generation = text;
         return vorlune::testing::reseal_response(p);
       }},
      {"generation document above 131072 bytes", true,
       [&](ResponseParts& p) {
         // A 140000-byte string alone puts the document above 131072 bytes.
         return with_generation(p, [](json& g) { g["rendered_prompt_sha256"] = std::string(140000, 'a'); });
       }},
      {"generation document version 1", true,
       [&](ResponseParts& p) { return with_generation(p, [](json& g) { g["version"] = 1; }); }},
      {"generation for another input", true,
       [&](ResponseParts& p) {
         return with_generation(p, [](json& g) { g["input_plaintext_sha256"] = sha256_text("y"); });
       }},
      {"outputs in reverse order", true,
       [](ResponseParts& p) {
         // Swaps the descriptors, then frames the generation bytes before the output text, so the
         // body order matches the swapped descriptors.
         json doc = json::parse(p.document);
         std::swap(doc["outputs"][0], doc["outputs"][1]);
         return frame_bytes(canonical_of(doc)) + p.generation + p.output_text;
       }},
      {"another job id", true,
       [](ResponseParts& p) {
         json doc = json::parse(p.document);
         // Differs from the spec's job id only in the last digit.
         doc["job_id"] = "0f1e2d3c-4b5a-4968-8776-655443322111";
         p.document = canonical_of(doc);
         return vorlune::testing::reseal_response(p);
       }},
      {"digest of the output text wrong", true,
       [](ResponseParts& p) {
         std::string frame = vorlune::testing::reseal_response(p);
         json doc = json::parse(p.document);
         // Corrupts only the descriptor's digest after sealing; the output and generation bytes
         // stay in their normal order.
         doc["outputs"][0]["plaintext_sha256"] = sha256_text("other");
         return frame_bytes(canonical_of(doc)) + p.output_text + p.generation;
       }},
      {"non-canonical response document", true,
       [](ResponseParts& p) {
         std::string doc = p.document;
         // A space after the opening brace makes the document non-canonical while it still parses
         // as the same JSON.
         doc.insert(1, " ");
         return frame_bytes(doc) + p.output_text + p.generation;
       }},
      {"one byte after the generation document", true,
       [](ResponseParts& p) { return vorlune::testing::reseal_response(p) + "x"; }},
      {"generation document cut short", true,
       [](ResponseParts& p) {
         std::string frame = vorlune::testing::reseal_response(p);
         // Drops the last byte, so the generation document falls one byte short of its declared
         // size.
         frame.pop_back();
         return frame;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an untouched copy of the parts, so edits never carry over between rows.
    ResponseParts parts = *original;
    const std::string retained = row.mutate(parts);
    // Runs the consumer on the installation's request stream followed by the edited frame; the row
    // decides whether the failure comes before the library.
    expect_failure(run_mode(*installation, kConsumer, installation->request_stream() + retained), row.before_library);
  }
}

// ---- installation, environment and request rows

struct TamperRow {
  const char* name;
  // Changes the installation on disk, the JSON or the stream. A row that leaves the stream empty
  // gets the installation's normal request stream.
  std::function<void(Installation&, std::string& stream)> tamper;
};

TEST_F(RunnerModes, TamperedInstallationsAndRequestsFailBeforeTheModelIsLoaded) {
  // The pack's first file entry, edited in place before write() reseals the pack and the profile's
  // digest of it.
  const auto pack_entry = [](Installation& i) -> json& { return i.model_pack["files"][0]; };
  const auto symlink_level = [](const fs::path& root, const std::string& relative) {
    // Move the item away and put a link to it in its place.
    const fs::path target = root / relative;
    // The real item moves to a ".real" sibling, and an absolute symbolic link takes its old name,
    // so the content itself is unchanged.
    const fs::path moved = root / (relative + ".real");
    fs::rename(target, moved);
    fs::create_symlink(moved, target);
  };
  const std::vector<TamperRow> rows = {
      {"profile reached through a linked folder", [&](Installation& i, std::string&) { symlink_level(i.root(), "profiles"); }},
      {"profile file is a link", [&](Installation& i, std::string&) { symlink_level(i.root(), "profiles/ai-text-v1.json"); }},
      {"models folder is a link", [&](Installation& i, std::string&) { symlink_level(i.root(), "models"); }},
      {"objects folder is a link", [&](Installation& i, std::string&) { symlink_level(i.root(), "models/objects"); }},
      {"model object is a link", [&](Installation& i, std::string&) { symlink_level(i.root(), "models/objects/model-00.gguf"); }},
      {"model pack is a link",
       [&](Installation& i, std::string&) { symlink_level(i.root(), "models/ai-inference-model-pack-v1.json"); }},
      {"profile with a second hard link",
       [](Installation& i, std::string&) { fs::create_hard_link(i.profile_path(), i.root() / "profile-copy"); }},
      {"model object with a second hard link",
       [](Installation& i, std::string&) { fs::create_hard_link(i.object_path(0), i.root() / "model-copy"); }},
      {"model path with a space",
       [&](Installation& i, std::string&) {
         fs::rename(i.object_path(0), i.root() / "models/objects/model 00.gguf");
         pack_entry(i)["path"] = "models/objects/model 00.gguf";
         // The file and its pack entry move together, and the pack is resealed. Only the space in
         // the path can then be the reason for refusal.
         i.write();
       }},
      {"model path with a non-ASCII byte",
       [&](Installation& i, std::string&) {
         fs::rename(i.object_path(0), i.root() / "models/objects/mödel.gguf");
         pack_entry(i)["path"] = "models/objects/mödel.gguf";
         i.write();
       }},
      {"model path with ..",
       [&](Installation& i, std::string&) {
         // The path resolves to the real object, so only the ".." component can be the reason for
         // refusal.
         pack_entry(i)["path"] = "models/objects/../objects/model-00.gguf";
         i.write();
       }},
      {"model path outside models/objects",
       [&](Installation& i, std::string&) {
         // The object and its entry move one level up, into models/ itself.
         fs::rename(i.object_path(0), i.root() / "models/model-00.gguf");
         pack_entry(i)["path"] = "models/model-00.gguf";
         i.write();
       }},
      {"model path without the extension",
       [&](Installation& i, std::string&) {
         // The file is named ".gguf", with no name before the extension.
         fs::rename(i.object_path(0), i.root() / "models/objects/.gguf");
         pack_entry(i)["path"] = "models/objects/.gguf";
         i.write();
       }},
      {"profile is a directory",
       [](Installation& i, std::string&) {
         // The path now exists but is a directory, not a regular file.
         fs::remove(i.profile_path());
         fs::create_directory(i.profile_path());
       }},
      {"model object is a directory",
       [](Installation& i, std::string&) {
         fs::remove(i.object_path(0));
         fs::create_directory(i.object_path(0));
       }},
      {"model size one more",
       [&](Installation& i, std::string&) {
         // Only the declared size changes. The pack is resealed, so the mismatch is against the
         // object on disk.
         pack_entry(i)["bytes"] = pack_entry(i)["bytes"].get<std::uint64_t>() + 1;
         i.write();
       }},
      {"model size one less",
       [&](Installation& i, std::string&) {
         pack_entry(i)["bytes"] = pack_entry(i)["bytes"].get<std::uint64_t>() - 1;
         i.write();
       }},
      {"model object with one flipped byte",
       [](Installation& i, std::string&) {
         // Overwrites the byte at offset 1000 with 0x5a, which differs from the file's 'g' bytes.
         // The pack still records the old digest and the size is unchanged.
         std::fstream f(i.object_path(0), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(1000);
         f.put('\x5a');
       }},
      {"model digest wrong",
       [&](Installation& i, std::string&) {
         pack_entry(i)["sha256"] = sha256_text("other");
         i.write();
       }},
      {"model pack not sealed by the profile",
       [](Installation& i, std::string&) {
         std::ofstream(i.pack_path(), std::ios::app) << "";
         i.profile["model_pack_sha256"] = sha256_text("other");
         // profile_text fixes the profile bytes, so write() cannot seal the model pack's digest
         // back into the profile.
         i.profile_text = canonical_of(i.profile);
         i.write();
       }},
      {"model pack with a space",
       [](Installation& i, std::string&) {
         std::string text = canonical_of(i.model_pack);
         // The raw text replaces the canonical pack bytes. write() seals its digest into the
         // profile, so only the canonical check can refuse it.
         text.insert(1, " ");
         i.pack_text = text;
         i.write();
       }},
      {"model pack schema_version 1.0",
       [](Installation& i, std::string&) {
         std::string text = canonical_of(i.model_pack);
         // The key with its quotes, the colon and the 1 is 1+14+1+1+1 = 18 characters, so the
         // replacement turns exactly that span into 1.0.
         text.replace(text.find("\"schema_version\":1"), 18, "\"schema_version\":1.0");
         i.pack_text = text;
         i.write();
       }},
      {"model pack without files",
       [](Installation& i, std::string&) {
         i.model_pack["files"] = json::array();
         i.write();
       }},
      {"model pack with 65 files",
       [](Installation& i, std::string&) {
         json files = json::array();
         // 65 copies of the single entry, so the list holds duplicates as well as a larger count.
         for (int n = 0; n < 65; ++n) files.push_back(i.model_pack["files"][0]);
         i.model_pack["files"] = files;
         i.write();
       }},
      {"profile with a space",
       [](Installation& i, std::string&) {
         std::string text = canonical_of(i.profile);
         text.insert(1, " ");
         i.profile_text = text;
         i.write();
       }},
      {"profile with two final line feeds",
       [](Installation& i, std::string&) {
         // canonical_of already ends in one line feed, so this gives two; the next row removes the
         // only one.
         i.profile_text = canonical_of(i.profile) + "\n";
         i.write();
       }},
      {"profile without its final line feed",
       [](Installation& i, std::string&) {
         std::string text = canonical_of(i.profile);
         text.pop_back();
         i.profile_text = text;
         i.write();
       }},
      {"profile schema_version 1.0",
       [](Installation& i, std::string&) {
         std::string text = canonical_of(i.profile);
         text.replace(text.find("\"schema_version\":1"), 18, "\"schema_version\":1.0");
         i.profile_text = text;
         i.write();
       }},
      {"cpu_threads 0",
       [](Installation& i, std::string&) {
         // A thread count of zero; the next row uses 4097.
         i.profile["physical_resources"]["cpu_threads"] = 0;
         i.write();
       }},
      {"cpu_threads 4097",
       [](Installation& i, std::string&) {
         i.profile["physical_resources"]["cpu_threads"] = 4097;
         i.write();
       }},
      {"cpu profile with runner_vram_bytes",
       [](Installation& i, std::string&) {
         i.profile["physical_resources"]["runner_vram_bytes"] = 1;
         i.write();
       }},
      {"cuda profile of version 1",
       [](Installation& i, std::string&) {
         i.profile["physical_resources"]["backend"] = "cuda";
         i.profile["physical_resources"]["runner_vram_bytes"] = 1;
         // A cuda backend with VRAM and the cuda placement, in a profile otherwise unchanged.
         i.profile["plan"]["placement_profile"] = "cuda-full-v0";
         i.write();
       }},
      {"context tokens 768",
       [](Installation& i, std::string&) {
         // Context sizes other than the spec's 512, each written alone.
         i.profile["plan"]["context_tokens"] = 768;
         i.write();
       }},
      {"context tokens 256",
       [](Installation& i, std::string&) {
         i.profile["plan"]["context_tokens"] = 256;
         i.write();
       }},
      {"context tokens 16384",
       [](Installation& i, std::string&) {
         i.profile["plan"]["context_tokens"] = 16384;
         i.write();
       }},
      {"band deliberate-long-v0 with 500 tokens",
       [](Installation& i, std::string&) {
         // Band, output tokens and context change together, so the combination itself is what is
         // tested.
         i.profile["plan"]["output_reserve_band"] = "deliberate-long-v0";
         i.profile["plan"]["output_tokens"] = 500;
         i.profile["plan"]["context_tokens"] = 1024;
         i.write();
       }},
      {"band rolling-text-16k-v1",
       [](Installation& i, std::string&) {
         // Only the band name changes; output and context stay at 64 and 512.
         i.profile["plan"]["output_reserve_band"] = "rolling-text-16k-v1";
         i.write();
       }},
      {"cpu profile with the cuda placement",
       [](Installation& i, std::string&) {
         i.profile["plan"]["placement_profile"] = "cuda-full-v0";
         i.write();
       }},
      {"sampling profile unknown",
       [](Installation& i, std::string&) {
         i.profile["sampling"]["profile"] = "greedy";
         i.write();
       }},
      {"result verification version 2",
       [](Installation& i, std::string&) {
         i.profile["result_verification"]["version"] = 2;
         i.write();
       }},
      {"request with a space",
       [](Installation& i, std::string&) {
         // A request change needs no write(), since the request is framed into the stream, not
         // stored under the root.
         std::string text = canonical_of(i.request);
         text.insert(1, " ");
         i.request_text = text;
       }},
      {"request schema_version 2",
       [](Installation& i, std::string&) { i.request["schema_version"] = 2; }},
      {"request for another worker identity",
       [](Installation& i, std::string&) { i.request["execution_spec"]["runner_revision_sha256"] = sha256_text("x"); }},
      {"request for another profile",
       [](Installation& i, std::string&) { i.request["execution_spec"]["model_profile_sha256"] = sha256_text("x"); }},
      {"request with another output contract",
       [](Installation& i, std::string&) { i.request["execution_spec"]["output_contract_sha256"] = sha256_text("x"); }},
      {"request with three output roles",
       [](Installation& i, std::string&) {
         // Appends a duplicate role, so the list has three entries.
         i.request["execution_spec"]["required_output_roles"].push_back("inference.output");
       }},
      {"request with a repeated role",
       [](Installation& i, std::string&) {
         i.request["execution_spec"]["required_output_roles"] = json::array({"inference.output", "inference.output"});
       }},
      {"maximum_output_bytes 134217729",
       [](Installation& i, std::string&) {
         // One past 134217728, which is 128 × 1024 × 1024.
         i.request["execution_spec"]["limits"]["maximum_output_bytes"] = 134217729;
       }},
      {"maximum_runtime_seconds 86401",
       [](Installation& i, std::string&) {
         // One past 86400, the number of seconds in a day.
         i.request["execution_spec"]["limits"]["maximum_runtime_seconds"] = 86401;
       }},
      {"job id in upper case",
       [](Installation& i, std::string&) {
         i.request["execution_spec"]["job_id"] = "0F1E2D3C-4B5A-4968-8776-655443322110";
       }},
      {"execution spec id without hyphens",
       [](Installation& i, std::string&) {
         // 36 characters, the length of a hyphenated id, but with no hyphens.
         i.request["execution_spec"]["execution_spec_id"] = "a1b2c3d4e5f647898abcdef012345678abcd";
       }},
      {"object id computed with plaintext_bytes",
       [](Installation& i, std::string&) {
         const json& input = i.request["inputs"][0];
         // Replaces the object id with the digest of the canonical descriptor holding role, media
         // type, byte count and digest.
         i.request["inputs"][0]["object_id"] = sha256_text(canonical_of(
             json{{"media_type", input["media_type"]}, {"plaintext_bytes", input["plaintext_bytes"]},
                  {"plaintext_sha256", input["plaintext_sha256"]}, {"role", input["role"]}}));
       }},
      {"input of another media type",
       [](Installation& i, std::string&) { i.request["inputs"][0]["media_type"] = "text/plain"; }},
      {"two inputs",
       [](Installation& i, std::string& stream) {
         i.request["inputs"].push_back(i.request["inputs"][0]);
         // Frames the request with both inputs, then sends the input object twice to match it.
         stream = frame_bytes(canonical_of(i.request)) + i.input_object() + i.input_object();
       }},
      {"an extra byte after the input", [](Installation& i, std::string& stream) { stream = i.request_stream() + "x"; }},
      {"input cut short",
       [](Installation& i, std::string& stream) {
         stream = i.request_stream();
         stream.pop_back();
       }},
      {"input not canonical",
       [](Installation& i, std::string&) {
         // The input object's envelope is written with a space after its brace; write() reseals
         // what depends on it.
         std::string text = canonical_of(i.envelope);
         text.insert(1, " ");
         i.envelope_text = text;
         i.write();
       }},
      {"output reserve with a second member",
       [](Installation& i, std::string&) {
         i.envelope["output_reserve"]["extra"] = 1;
         i.write();
       }},
      {"output reserve of another band",
       [](Installation& i, std::string&) {
         // A band that differs from the spec's instant-short-v0.
         i.envelope["output_reserve"]["band"] = "interactive-medium-v0";
         i.write();
       }},
      {"sampling policy of the other profile",
       [](Installation& i, std::string&) {
         i.envelope["sampling"]["policy_id"] = "stock-explore-v0";
         i.write();
       }},
      {"frame length 0",
       [](Installation& i, std::string& stream) { stream = std::string(4, '\0') + i.request_stream().substr(4); }},
      {"frame length 1048577",
       [](Installation& i, std::string& stream) {
         // 0x00100001 big-endian is 1048576 + 1 = 1048577. The four bytes replace the real length
         // prefix and the rest of the stream follows unchanged.
         stream = std::string("\x00\x10\x00\x01", 4) + i.request_stream().substr(4);
       }},
  };
  {
    // The untouched stand-in installation passes every check and is refused only by the
    // inference library, whose own log lines then precede ours: so each row below that ends
    // with nothing but the line was refused before the library was touched.
    const auto control = install([&](InstallationSpec& s) { s.model_sources = {stand_in_model_}; });
    // The control must fail with status 2, but not with the bare line. This proves the rows reach
    // the library when nothing is wrong.
    const ChildResult r = run_mode(*control, kRunner, control->request_stream());
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err, kFailureLine);
  }
  for (const TamperRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh root, so links, renames and edits from one row never reach another.
    const auto installation = install([&](InstallationSpec& s) { s.model_sources = {stand_in_model_}; });
    std::string stream;
    row.tamper(*installation, stream);
    // Rows that build their own stream keep it; all others use the installation's current request.
    if (stream.empty()) stream = installation->request_stream();
    expect_failure(run_mode(*installation, kRunner, stream), true);
  }
}

TEST_F(RunnerModes, ModelPackOrderAndDuplicates) {
  // Builds a two-file pack, applies the change, reseals and runs the runner. Both edited packs
  // must fail before the library.
  const auto two = [&](const std::function<void(Installation&)>& change) {
    const auto installation = install([&](InstallationSpec& s) { s.model_sources = {stand_in_model_, short_model_}; });
    change(*installation);
    installation->write();
    return run_mode(*installation, kRunner, installation->request_stream());
  };
  expect_failure(two([](Installation& i) {
                   auto& files = i.model_pack["files"];
                   // Swaps the order of the two pack entries.
                   std::swap(files[0], files[1]);
                 }),
                 true);
  // Both entries now describe the first object.
  expect_failure(two([](Installation& i) { i.model_pack["files"][1] = i.model_pack["files"][0]; }), true);
}

TEST_F(RunnerModes, WorkingFolderAndEnvironment) {
  const auto installation = install();
  const std::string stream = installation->request_stream();
  // Returns the list unchanged. Passed to run_mode, it becomes the whole environment, so the
  // identity variable is set only where listed.
  const auto env_with = [&](const std::vector<std::string>& extra) { return extra; };
  fs::create_directories(installation->root() / "bin2");

  // A working folder beside bin/, and below in the filesystem root; both must be refused.
  expect_failure(run_mode(*installation, kRunner, stream, std::nullopt, (installation->root() / "bin2").string()),
                 true);
  expect_failure(run_mode(*installation, kRunner, stream, std::nullopt, "/"), true);
  // An empty environment, with no identity variable at all.
  expect_failure(run_mode(*installation, kRunner, stream, env_with({})), true);
  // The identity without its first character.
  expect_failure(run_mode(*installation, kRunner, stream,
                          env_with({"VORLUNE_WORKER_SHA256=" + installation->worker_identity.substr(1)})),
                 true);
  // The identity in upper case, so the comparison must not ignore case.
  std::string upper = installation->worker_identity;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  expect_failure(run_mode(*installation, kRunner, stream, env_with({"VORLUNE_WORKER_SHA256=" + upper})), true);
  // A GPU id with a CPU profile fails; the empty text counts as none.
  expect_failure(
      run_mode(*installation, kRunner, stream,
               installation->environment(std::string("nvidia-uuid:gpu-12345678-1234-1234-1234-123456789abc"))),
      true);
  // The control run: with an empty GPU id the CPU installation succeeds.
  EXPECT_EQ(run_mode(*installation, kRunner, stream, installation->environment(std::string())).exit_status, 0);
}

TEST_F(RunnerModes, CudaProfileNeedsAGpuIdAndIsRefusedAtLoad) {
  const auto installation = install([](InstallationSpec& s) { s.backend = "cuda"; });
  // Without a GPU id, the cuda profile is refused before the library; with one, it is refused only
  // when the library loads the model.
  expect_failure(run_mode(*installation, kRunner, installation->request_stream()), true);
  expect_failure(
      run_mode(*installation, kRunner, installation->request_stream(),
               installation->environment(std::string("nvidia-uuid:gpu-12345678-1234-1234-1234-123456789abc"))),
      false);
}

// ---- end to end with the verifier

TEST_F(RunnerModes, ARunnerJobVerifies) {
  const auto installation = install();
  const std::string response = runner_response(*installation);
  ChildRun run;
  // Mode name for the result verifier, which checks a job from the runner's request and response.
  run.args = {"ravave-dozized-remote-consumer-v1"};
  run.input = vorlune::testing::verifier_stream(*installation, response);
  const ChildResult v = vorlune::testing::run_child(kVerifier, run);
  EXPECT_EQ(v.exit_status, 0);
  EXPECT_EQ(v.err, "");
  ASSERT_GT(v.out.size(), 4u);
  // The verifier's output has a 4-byte length prefix, so the proof document starts at offset 4.
  const json proof = json::parse(v.out.substr(4));
  EXPECT_EQ(proof.at("job_id"), installation->request["execution_spec"]["job_id"]);
  const json expected_outputs = json::parse(vorlune::testing::split_response(response)->document).at("outputs");
  // The proof records the digest of the canonical outputs array from the runner's response
  // document.
  EXPECT_EQ(proof.at("observed_output_inventory_sha256"), sha256_text(canonical_of(expected_outputs)));

  // The same job with one output byte changed does not.
  auto parts = *vorlune::testing::split_response(response);
  std::string stream = vorlune::testing::verifier_stream(*installation, response);
  // Counts back past the final generation.size() bytes plus one. For example, with a 300-byte
  // generation document in a 1000-byte stream, byte 699 is flipped.
  stream[stream.size() - parts.generation.size() - 1] ^= 1;
  run.input = stream;
  // A changed output is refused with status 3, distinct from the worker's failure status 2.
  EXPECT_EQ(vorlune::testing::run_child(kVerifier, run).exit_status, 3);
}

}  // namespace
