// Generation benchmark.
//
//   bench_worker_generate [runs] [threads]
//
// Makes a random-weight model of about 168 M parameters (make-tiny-gguf, F16, text-only
// tokens, the stock chat template) and measures, in turns:
//   - GENERATE through the built worker: time to first token (GENERATE sent to first
//     TOKEN_DELTA received) and tokens per second after the first (first delta to FINISHED);
//   - a plain llama.cpp greedy loop over the same model and rendered prompt: context creation,
//     one llama_batch_get_one prefill, then one token per llama_decode, with the same thread
//     count, context size, batch and micro-batch sizes as the worker chooses, for the same
//     number of tokens.
// Prints the best run of each, whether both produced the same text, and the ratio of tokens
// per second (the worker's target: at least 0.95).
// Both sides use `threads` CPU threads (2 unless given, at most the CPUs this process may use),
// on as many CPUs: the benchmark narrows its CPU mask first, and the worker, which sizes its
// threads by the mask it inherits, runs on the same CPUs. A small count keeps ggml's spinning
// threads from crawling when other jobs share the machine.
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <sched.h>

#include "common/text.h"
#include "common/sha256.h"
#include "frame_client.h"
#include "tiny_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace kind = vorlune::testing::kind;

const std::string kContent = "Write a short story about a lighthouse keeper and a storm.";
constexpr int kContextSize = 512;  // the worker's bucket for this prompt and 256 output tokens
constexpr int kMicroBatch = 256;

struct Measure {
  double first_token_s = 0;
  double tokens_per_s = 0;
  int tokens = 0;
  std::string text;
};

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

// Keeps this process, and the worker it starts, on the first `count` CPUs of its mask.
void narrow_to_cpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &narrowed);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof narrowed, &narrowed);
}

std::string rendered_prompt() {
  return "<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.<|im_end|>\n"
         "<|im_start|>user\n" +
         kContent + "<|im_end|>\n<|im_start|>assistant\n";
}

json envelope(const std::string& tmpl) {
  return json{
      {"format", "vorlune-prompt-envelope"},
      {"version", 0},
      {"profile", "stock-gguf-v0"},
      {"add_generation_prompt", true},
      {"response_parser", "plain-text-v0"},
      {"template", {{"source", "gguf-embedded"}, {"text", tmpl}, {"sha256", vorlune::to_hex(vorlune::sha256(tmpl))}}},
      {"messages", json::array({{{"role", "user"}, {"content", kContent}}})},
      {"output_reserve", {{"band", "interactive-medium-v0"}}},
      {"sampling", {{"policy_id", "stock-reproducible-v0"}}},
      {"stop", {{"policy_id", "model-eog-v0"}}}};
}

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

Measure through_worker(vorlune::testing::WorkerProcess& worker, const json& prompt, std::uint64_t id) {
  Measure m;
  const auto start = Clock::now();
  Clock::time_point first{}, end{};
  worker.send_next(kind::kGenerate, id, json{{"prompt", prompt}, {"sampling", {{"profile", "reproducible"}}}});
  for (;;) {
    const auto frame = worker.read_frame(std::chrono::minutes(10));
    if (!frame || frame->kind == kind::kError) fail("worker GENERATE failed");
    if (frame->kind == kind::kTokenDelta) {
      if (m.text.empty()) first = Clock::now();
      m.text += frame->payload;
    } else if (frame->kind == kind::kUsage) {
      m.tokens = frame->json().at("output_tokens").get<int>();
    } else if (frame->kind == kind::kFinished) {
      end = Clock::now();
      break;
    }
  }
  m.first_token_s = seconds(start, first);
  m.tokens_per_s = (m.tokens - 1) / seconds(first, end);
  return m;
}

Measure plain_loop(llama_model* model, int tokens, int threads) {
  Measure m;
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const std::string text = rendered_prompt();
  const auto start = Clock::now();
  std::vector<llama_token> prompt(text.size() + 8);
  const int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), prompt.data(),
                               static_cast<int32_t>(prompt.size()), true, true);
  if (n < 0) fail("tokenize failed");
  prompt.resize(static_cast<std::size_t>(n));

  llama_context_params params = llama_context_default_params();
  params.n_ctx = kContextSize;
  params.n_batch = kContextSize;
  params.n_ubatch = kMicroBatch;
  params.n_threads = params.n_threads_batch = threads;
  llama_context* ctx = llama_init_from_model(model, params);
  llama_sampler* sampler = llama_sampler_chain_init(llama_sampler_chain_default_params());
  llama_sampler_chain_add(sampler, llama_sampler_init_greedy());

  Clock::time_point first{};
  llama_batch batch = llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()));
  llama_token token = 0;
  for (int i = 0; i < tokens; ++i) {
    if (llama_decode(ctx, batch) != 0) fail("plain decode failed");
    token = llama_sampler_sample(sampler, ctx, -1);
    char piece[256];
    const int len = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, true);
    if (len > 0) m.text.append(piece, static_cast<std::size_t>(len));
    if (i == 0) first = Clock::now();
    batch = llama_batch_get_one(&token, 1);
  }
  // The worker decodes its last sampled token too before it sees the limit.
  if (llama_decode(ctx, batch) != 0) fail("plain decode failed");
  const auto end = Clock::now();
  m.tokens = tokens;
  m.first_token_s = seconds(start, first);
  m.tokens_per_s = (tokens - 1) / seconds(first, end);
  llama_sampler_free(sampler);
  llama_free(ctx);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int threads = std::min(affinity_cpus(), argc > 2 ? std::max(1, std::atoi(argv[2])) : 2);
  narrow_to_cpus(threads);
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_backend_init();

  vorlune::testing::TempDir dir;
  const std::string tmpl_path = vorlune::testing::stock_template_path();
  const std::string path = vorlune::testing::make_tiny_model(
      dir.file("bench.gguf"), {"--embedding", "512", "--heads", "8", "--feed-forward", "1408", "--layers", "4", "--f16",
                               "--seed", "3", "--text-only", "--chat-template-file", tmpl_path})[0];
  ggml_backend_dev_t no_devices[] = {nullptr};
  llama_model_params model_params = llama_model_default_params();
  model_params.devices = no_devices;
  model_params.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(path.c_str(), model_params);
  if (!model) fail("plain load failed");
  const std::string tmpl = llama_model_chat_template(model, nullptr);

  auto worker = vorlune::testing::start_initialized_worker(WORKER_BINARY);
  const json plan = {{"profile", "auto-text-v0"},
                     {"context_tokens", 1024},
                     {"output_tokens", 256},
                     {"output_reserve_band", "interactive-medium-v0"},
                     {"placement_profile", "cpu-v0"}};
  worker->send_next(kind::kLoad, 1, json{{"model_files", {path}}, {"plan", plan}});
  for (;;) {
    const auto frame = worker->read_frame(std::chrono::minutes(10));
    if (!frame || frame->kind == kind::kError) fail("worker LOAD failed");
    if (frame->kind == kind::kAck) break;
  }

  Measure best_worker, best_plain;
  best_worker.first_token_s = best_plain.first_token_s = std::numeric_limits<double>::max();
  bool same_text = true;
  for (int run = 0; run <= runs; ++run) {  // run 0 warms up and is not counted
    const Measure w = through_worker(*worker, envelope(tmpl), 10 + static_cast<std::uint64_t>(run));
    const Measure p = plain_loop(model, w.tokens, threads);
    if (run == 0) continue;
    same_text = same_text && w.text == p.text;
    best_worker.tokens_per_s = std::max(best_worker.tokens_per_s, w.tokens_per_s);
    best_worker.first_token_s = std::min(best_worker.first_token_s, w.first_token_s);
    best_plain.tokens_per_s = std::max(best_plain.tokens_per_s, p.tokens_per_s);
    best_plain.first_token_s = std::min(best_plain.first_token_s, p.first_token_s);
    best_worker.tokens = w.tokens;
  }
  worker->close_input();
  worker->wait();

  std::printf("model: %.0f M parameters, F16; %d tokens per run, %d threads, context %d, best of %d\n",
              static_cast<double>(llama_model_n_params(model)) / 1e6, best_worker.tokens, threads, kContextSize, runs);
  std::printf("worker GENERATE:    %8.1f tokens/s   first token %.1f ms\n", best_worker.tokens_per_s,
              best_worker.first_token_s * 1e3);
  std::printf("plain greedy loop:  %8.1f tokens/s   first token %.1f ms\n", best_plain.tokens_per_s,
              best_plain.first_token_s * 1e3);
  std::printf("same text: %s\n", same_text ? "yes" : "no");
  std::printf("ratio worker/plain tokens per second: %.3f (target >= 0.95)\n",
              best_worker.tokens_per_s / best_plain.tokens_per_s);
  llama_model_free(model);
  llama_backend_free();
  return 0;
}
