// Checks that models written by make-tiny-gguf load through llama.cpp and behave as the
// tests of the worker rely on: deterministic greedy decoding, exact scripted chains, split
// files, embedded chat templates and tensors that fail validation on purpose.
#include <gtest/gtest.h>
#include <llama.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tiny_model.h"

namespace {

using vorlune::testing::chain_option;
using vorlune::testing::make_tiny_model;
using vorlune::testing::TempDir;

constexpr llama_token kImEnd = 151645;

// Lets unique_ptr free a model with llama_model_free; a failed load gives a null pointer, and
// unique_ptr never hands null to its deleter, so tests can simply check the pointer.
struct ModelDeleter {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
using ModelPtr = std::unique_ptr<llama_model, ModelDeleter>;

class TinyGguf : public ::testing::Test {
 protected:
  // Runs once before any test: logging is silenced by a callback that drops every message, and the
  // backend is set up before the first model is loaded.
  static void SetUpTestSuite() {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
  }

  static llama_model_params cpu_params() {
    llama_model_params params = llama_model_default_params();
    // The device list ends at its first null, so this is an empty list and no accelerator is used;
    // it is static so the pointer stored in params stays valid after return.
    static ggml_backend_dev_t no_devices[] = {nullptr};
    params.devices = no_devices;
    params.n_gpu_layers = 0;
    // Makes the loader check tensor data, which is what turns the NaN model away in
    // ShortTrainingContextAndNanWeights.
    params.check_tensors = true;
    return params;
  }

  static ModelPtr load(const std::vector<std::string>& paths) {
    // One path loads a single file; several are treated as the parts of a split model, in the
    // given order.
    if (paths.size() == 1) return ModelPtr(llama_model_load_from_file(paths[0].c_str(), cpu_params()));
    std::vector<const char*> c_paths;
    // c_paths points into the strings of `paths`, which outlive the load call.
    for (const auto& p : paths) c_paths.push_back(p.c_str());
    return ModelPtr(llama_model_load_from_splits(c_paths.data(), c_paths.size(), cpu_params()));
  }

  static std::vector<llama_token> tokenize(const llama_model* model, const std::string& text) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    // With no buffer, llama_tokenize returns minus the number of tokens needed, so negating it
    // gives the size; the two trues add special tokens and parse control tokens like <|im_start|>
    // as single tokens.
    const int n = -llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, true, true);
    std::vector<llama_token> tokens(static_cast<size_t>(n));
    EXPECT_EQ(llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(), n, true, true), n);
    return tokens;
  }

  // Greedy decoding in a fresh context; stops after max_tokens or at end of generation
  // (the end token is included in the result).
  static std::vector<llama_token> greedy(llama_model* model, std::vector<llama_token> prompt, int max_tokens) {
    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = 512;
    cparams.n_batch = 512;
    cparams.n_threads = cparams.n_threads_batch = 2;
    llama_context* ctx = llama_init_from_model(model, cparams);
    EXPECT_NE(ctx, nullptr);
    llama_sampler* sampler = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(sampler, llama_sampler_init_greedy());
    const llama_vocab* vocab = llama_model_get_vocab(model);

    std::vector<llama_token> out;
    // The first decode takes the whole prompt; each later round feeds only the token just sampled,
    // so the prompt plus up to max_tokens tokens must fit in the 512 positions of n_ctx.
    llama_batch batch = llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()));
    for (int i = 0; i < max_tokens; ++i) {
      if (llama_decode(ctx, batch) != 0) {
        ADD_FAILURE() << "decode failed";
        break;
      }
      // Index -1 samples from the logits of the batch's last token; the greedy sampler takes the
      // highest one, so results repeat exactly.
      llama_token next = llama_sampler_sample(sampler, ctx, -1);
      out.push_back(next);
      if (llama_vocab_is_eog(vocab, next)) break;
      // The batch points into prompt's storage, so the next token is kept in `prompt` (taken by
      // value for this) rather than in a temporary.
      prompt.assign(1, next);
      batch = llama_batch_get_one(prompt.data(), 1);
    }
    llama_sampler_free(sampler);
    llama_free(ctx);
    return out;
  }

  TempDir dir_;
};

TEST_F(TinyGguf, RandomModelDecodesGreedilyAndDeterministically) {
  // The "--seed 7" model must report 64 embedding values, 2 layers, 4 heads and a 151936-token
  // vocabulary.
  auto model = load(make_tiny_model(dir_.file("random.gguf"), {"--seed", "7"}));
  ASSERT_TRUE(model);
  EXPECT_EQ(llama_model_n_embd(model.get()), 64);
  EXPECT_EQ(llama_model_n_layer(model.get()), 2);
  EXPECT_EQ(llama_model_n_head(model.get()), 4);
  EXPECT_EQ(llama_vocab_n_tokens(llama_model_get_vocab(model.get())), 151936);

  const auto prompt = tokenize(model.get(), "<|im_start|>user\nHello there<|im_end|>\n");
  ASSERT_EQ(prompt.front(), 151644);  // control tokens are parsed, not spelled out
  const auto first = greedy(model.get(), prompt, 8);
  const auto second = greedy(model.get(), prompt, 8);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);

  // The same options write the same file.
  make_tiny_model(dir_.file("again.gguf"), {"--seed", "7"});
  std::ifstream a(dir_.file("random.gguf"), std::ios::binary), b(dir_.file("again.gguf"), std::ios::binary);
  std::stringstream sa, sb;
  sa << a.rdbuf();
  sb << b.rdbuf();
  EXPECT_TRUE(sa.str() == sb.str());
}

TEST_F(TinyGguf, ScriptedModelYieldsExactlyItsChain) {
  // The chain starts at the prompt's last token and ends in <|im_end|>.
  TempDir probe_dir;
  // A model built with no options, used only to tokenize the prompt; it has its own folder so its
  // file stays apart from the scripted ones.
  auto probe = load(make_tiny_model(probe_dir.file("probe.gguf")));
  ASSERT_TRUE(probe);
  const auto prompt = tokenize(probe.get(), "Tell me a story");
  // For example, if the prompt ends in token T, decoding yields 1234, 5678, 42, 99999, 1235 and
  // then kImEnd, the chain without its first element; kImEnd ends generation well before the limit
  // of 20.
  const std::vector<int> chain{prompt.back(), 1234, 5678, 42, 99999, 1234 + 1, kImEnd};

  // The chain must hold with one layer as well as two.
  for (const char* layers : {"1", "2"}) {
    auto model = load(make_tiny_model(dir_.file(std::string("scripted-") + layers + ".gguf"),
                                      {"--layers", layers, "--chain", chain_option(chain)}));
    ASSERT_TRUE(model);
    const auto out = greedy(model.get(), prompt, 20);
    EXPECT_EQ(out, std::vector<llama_token>(chain.begin() + 1, chain.end())) << layers << " layers";
  }
}

TEST_F(TinyGguf, ScriptedChainsMayShareTokensButNotSuccessors) {
  // Two chains through one model; a token repeated with the same successor is fine.
  auto model = load(make_tiny_model(dir_.file("two.gguf"), {"--chain", "10,20,30", "--chain", "40,20,30,50"}));
  ASSERT_TRUE(model);
  // Starting from 40 the second chain runs 20, 30, 50, even though the first chain also passes
  // through 20 and 30.
  EXPECT_EQ(greedy(model.get(), {40}, 3), (std::vector<llama_token>{20, 30, 50}));
  EXPECT_EQ(greedy(model.get(), {10}, 2), (std::vector<llama_token>{20, 30}));

  // Token 10 given two successors is refused with an exception, and neither the output file nor
  // its ".partial" file is left behind.
  EXPECT_THROW(make_tiny_model(dir_.file("bad.gguf"), {"--chain", "10,20", "--chain", "10,21"}), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("bad.gguf")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("bad.gguf.partial")));
}

TEST_F(TinyGguf, SplitModelLoadsAndMatchesTheSingleFile) {
  const auto paths = make_tiny_model(dir_.file("split.gguf"), {"--splits", "3", "--seed", "3"});
  ASSERT_EQ(paths.size(), 3u);
  // Split parts are named with a five-digit index and total, numbered from 1.
  EXPECT_EQ(paths[0], dir_.file("split-00001-of-00003.gguf"));
  EXPECT_EQ(paths[2], dir_.file("split-00003-of-00003.gguf"));
  auto split = load(paths);
  auto single = load(make_tiny_model(dir_.file("single.gguf"), {"--seed", "3"}));
  ASSERT_TRUE(split);
  ASSERT_TRUE(single);
  const std::vector<llama_token> prompt{9707, 11, 1879};
  // With the same seed, the three parts must decode exactly as the single file does.
  EXPECT_EQ(greedy(split.get(), prompt, 6), greedy(single.get(), prompt, 6));
}

TEST_F(TinyGguf, ChatTemplateIsEmbeddedOnlyWhenAsked) {
  const std::string file = vorlune::testing::template_path("Qwen-Qwen2.5-7B-Instruct.jinja");
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // Checks the template file's size first, so an altered file fails here instead of in the
  // comparison below.
  ASSERT_EQ(bytes.str().size(), 2507u);

  auto with = load(make_tiny_model(dir_.file("with.gguf"), {"--chat-template-file", file}));
  ASSERT_TRUE(with);
  ASSERT_NE(llama_model_chat_template(with.get(), nullptr), nullptr);
  // The embedded template must be the file's bytes exactly.
  EXPECT_EQ(std::string(llama_model_chat_template(with.get(), nullptr)), bytes.str());

  auto without = load(make_tiny_model(dir_.file("without.gguf")));
  ASSERT_TRUE(without);
  EXPECT_EQ(llama_model_chat_template(without.get(), nullptr), nullptr);
}

TEST_F(TinyGguf, ShortTrainingContextAndNanWeights) {
  auto short_ctx = load(make_tiny_model(dir_.file("short.gguf"), {"--context-length", "256", "--layers", "1"}));
  ASSERT_TRUE(short_ctx);
  EXPECT_EQ(llama_model_n_ctx_train(short_ctx.get()), 256);
  EXPECT_EQ(llama_model_n_layer(short_ctx.get()), 1);

  // Tensor validation refuses the NaN; without validation the same file loads.
  const auto nan_paths = make_tiny_model(dir_.file("nan.gguf"), {"--nan"});
  // The default parameters check tensors, so the NaN model does not load; turning the check off
  // alone lets the same file load.
  EXPECT_FALSE(load(nan_paths));
  llama_model_params unchecked = cpu_params();
  unchecked.check_tensors = false;
  EXPECT_TRUE(ModelPtr(llama_model_load_from_file(nan_paths[0].c_str(), unchecked)));
}

}  // namespace
