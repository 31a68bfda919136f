// Replay of a recorded token trace (LlamaEngine::verify_generation), in process: the
// consumer mode that drives it through the program is built separately.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "worker/engine/llama_engine.h"
#include "worker_host.h"

namespace vorlune::inference {
namespace {

using vorlune::testing::chain_option;
using vorlune::testing::cpu_plan;
using vorlune::testing::envelope;
using vorlune::testing::explore;
using vorlune::testing::make_tiny_model;
using vorlune::testing::stock_template_path;
using vorlune::testing::reproducible;
using vorlune::testing::TempDir;
using vorlune::testing::Tokenizer;

struct Recorded {
  GenerationOutcome outcome;
  std::vector<llama_token> trace;
  std::vector<std::string> deltas;
};

class Replay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    model_ = make_tiny_model(dir_->file("random.gguf"),
                             {"--seed", "31", "--text-only", "--chat-template-file", stock_template_path()})[0];
    tokenizer_ = new Tokenizer(model_);  // also initialises the library in this process
  }
  static void TearDownTestSuite() {
    delete tokenizer_;
    delete dir_;
  }

  Recorded record(LlamaEngine& engine, const nlohmann::json& prompt, const nlohmann::json& sampling) {
    Recorded r;
    r.outcome = engine.generate(
        prompt, sampling, cancel_, [](const std::string&) {}, [&](const std::string& d) { r.deltas.push_back(d); },
        [&](llama_token t) { r.trace.push_back(t); });
    return r;
  }
  Recorded replay(LlamaEngine& engine, const nlohmann::json& prompt, const nlohmann::json& sampling,
                  const std::vector<llama_token>& trace) {
    Recorded r;
    r.trace = trace;
    r.outcome = engine.verify_generation(prompt, sampling, trace, cancel_,
                                         [&](const std::string& d) { r.deltas.push_back(d); });
    return r;
  }
  std::string replay_error(LlamaEngine& engine, const nlohmann::json& prompt, const nlohmann::json& sampling,
                           const std::vector<llama_token>& trace) {
    try {
      replay(engine, prompt, sampling, trace);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  static void expect_same(const Recorded& a, const Recorded& b) {
    EXPECT_EQ(a.outcome.prompt_tokens, b.outcome.prompt_tokens);
    EXPECT_EQ(a.outcome.output_tokens, b.outcome.output_tokens);
    EXPECT_EQ(a.outcome.rendered_prompt_sha256, b.outcome.rendered_prompt_sha256);
    EXPECT_EQ(a.outcome.stop_reason, b.outcome.stop_reason);
    EXPECT_EQ(a.deltas, b.deltas);
  }

  std::atomic<bool> cancel_{false};
  static TempDir* dir_;
  static std::string model_;
  static Tokenizer* tokenizer_;
};
TempDir* Replay::dir_ = nullptr;
std::string Replay::model_;
Tokenizer* Replay::tokenizer_ = nullptr;

TEST_F(Replay, GreedyTraceReplaysAndAChangedTokenFails) {
  LlamaEngine engine("", 1);
  engine.load({model_}, cpu_plan(), [] {});
  const auto prompt = envelope("Write a line.");
  const Recorded generated = record(engine, prompt, reproducible());
  ASSERT_FALSE(generated.trace.empty());
  expect_same(generated, replay(engine, prompt, reproducible(), generated.trace));

  auto changed = generated.trace;
  changed[changed.size() / 2] = (changed[changed.size() / 2] + 1) % 151643;
  EXPECT_EQ(replay_error(engine, prompt, reproducible(), changed), "generation token is outside the sampling policy");
}

TEST_F(Replay, ExploreTraceReplays) {
  LlamaEngine engine("", 1);
  engine.load({model_}, cpu_plan(), [] {});
  const auto prompt = envelope("Write a line.", "instant-short-v0", "stock-explore-v0");
  const Recorded generated = record(engine, prompt, explore());
  ASSERT_FALSE(generated.trace.empty());
  expect_same(generated, replay(engine, prompt, explore(), generated.trace));
  // An explored trace is no greedy one.
  const auto greedy_prompt = envelope("Write a line.");
  const Recorded greedy = record(engine, greedy_prompt, reproducible());
  if (greedy.trace != generated.trace) {
    EXPECT_EQ(replay_error(engine, greedy_prompt, reproducible(), generated.trace),
              "generation token is outside the sampling policy");
  }
}

TEST_F(Replay, TraceLengthRules) {
  // A scripted endless chain: the plan's 64 tokens are the whole output.
  const llama_token end = tokenizer_->prompt_end("Go");
  const llama_token a = tokenizer_->tokenize(" one").front(), b = tokenizer_->tokenize(" two").front();
  const std::string model = make_tiny_model(
      dir_->file("cycle.gguf"), {"--chain", chain_option({end, a, b, a}), "--chat-template-file", stock_template_path()})[0];
  LlamaEngine engine("", 1);
  engine.load({model}, cpu_plan(), [] {});
  const auto prompt = envelope("Go");

  std::vector<llama_token> full;
  for (int i = 0; i < 64; ++i) full.push_back(i % 2 == 0 ? a : b);
  const Recorded replayed = replay(engine, prompt, reproducible(), full);
  EXPECT_EQ(replayed.outcome.stop_reason, StopReason::OutputLimit);
  EXPECT_EQ(replayed.outcome.output_tokens, 64);

  auto longer = full;
  longer.push_back(a);
  EXPECT_EQ(replay_error(engine, prompt, reproducible(), longer), "generation trace has unconsumed tokens or was cancelled");
  longer.push_back(b);
  EXPECT_EQ(replay_error(engine, prompt, reproducible(), longer), "generation trace is outside its plan");
  EXPECT_EQ(replay_error(engine, prompt, reproducible(), {}), "generation trace is outside its plan");
  EXPECT_EQ(replay_error(engine, prompt, reproducible(), {a, b, a}), "generation trace ends before its stop condition");
  EXPECT_EQ(replay_error(engine, prompt, reproducible(), {a, b, 151936}), "generation trace token or vocabulary is invalid");

  // Ending in the end-of-generation token: counted without it.
  const std::string ending = make_tiny_model(
      dir_->file("ending.gguf"), {"--chain", chain_option({end, a, b, 151645}), "--chat-template-file", stock_template_path()})[0];
  engine.load({ending}, cpu_plan(), [] {});
  const Recorded ended = replay(engine, prompt, reproducible(), {a, b, 151645});
  EXPECT_EQ(ended.outcome.stop_reason, StopReason::EndOfGeneration);
  EXPECT_EQ(ended.outcome.output_tokens, 2);
  EXPECT_EQ(ended.deltas, (std::vector<std::string>{" one", " two"}));

  // A replay cancelled before its first token (here: before the prefill) proves nothing.
  cancel_ = true;
  EXPECT_EQ(replay_error(engine, prompt, reproducible(), {a, b, 151645}),
            "generation trace has unconsumed tokens or was cancelled");
}

TEST_F(Replay, UnfinishedCharacterAtTheLimitReplaysExactly) {
  const llama_token end = tokenizer_->prompt_end("Go");
  const llama_token lead = tokenizer_->token_for("\xC3");
  // 63 whole tokens, then a lead byte as the 64th and last.
  std::vector<int> chain{end};
  std::vector<llama_token> trace;
  for (int id = 9000; chain.size() < 64; ++id) {
    const std::string piece = tokenizer_->piece(id);
    if (piece.empty() || !vorlune::testing::is_complete_utf8(piece) || piece.find('\0') != std::string::npos) continue;
    chain.push_back(id);
    trace.push_back(id);
  }
  chain.push_back(lead);
  trace.push_back(lead);
  const std::string model = make_tiny_model(dir_->file("limit.gguf"), {"--chain", chain_option(chain), "--embedding", "128",
                                                                       "--chat-template-file", stock_template_path()})[0];
  LlamaEngine engine("", 1);
  engine.load({model}, cpu_plan(), [] {});
  const auto prompt = envelope("Go");
  const Recorded generated = record(engine, prompt, reproducible());
  EXPECT_EQ(generated.trace, trace);
  EXPECT_EQ(generated.outcome.stop_reason, StopReason::OutputLimit);
  expect_same(generated, replay(engine, prompt, reproducible(), trace));
}

}  // namespace
}  // namespace vorlune::inference
