// Shared helpers of the engine tests: commands sent to the built worker, plans, prompt
// envelopes, and a tokenizer in the test process to compute what the worker should report.
#pragma once

#include <gtest/gtest.h>
#include <llama.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "common/text.h"
#include "common/sha256.h"
#include "frame_client.h"
#include "tiny_model.h"

namespace vorlune::testing {

using nlohmann::json;

inline const std::string kWorkerBinary = WORKER_BINARY;
inline constexpr int kImEnd = 151645;

// Frames a worker sent for one command, up to and including its last one.
struct Reply {
  std::vector<RawFrame> frames;
  const RawFrame& last() const { return frames.back(); }
  std::size_t count(std::uint16_t k) const {
    std::size_t n = 0;
    for (const auto& f : frames) n += f.kind == k;
    return n;
  }
  std::string error_code() const {
    return last().kind == kind::kError ? last().json().at("code").get<std::string>() : "";
  }
  // Concatenated TOKEN_DELTA payloads, and each of them.
  std::string text() const {
    std::string all;
    for (const auto& f : frames)
      if (f.kind == kind::kTokenDelta) all += f.payload;
    return all;
  }
  std::vector<std::string> deltas() const {
    std::vector<std::string> out;
    for (const auto& f : frames)
      if (f.kind == kind::kTokenDelta) out.push_back(f.payload);
    return out;
  }
  json usage() const {
    for (const auto& f : frames)
      if (f.kind == kind::kUsage) return f.json();
    return json();
  }
  std::string stop_reason() const {
    return last().kind == kind::kFinished ? last().json().at("stop_reason").get<std::string>() : "";
  }
};

// A started, initialized worker with a request counter.
// The worker runs on one CPU of the test's own set (it inherits the mask and sizes its thread
// count from it): tests run side by side, and ggml's threads crawl when CPUs are oversubscribed.
inline std::unique_ptr<WorkerProcess> start_single_cpu_worker(
    const std::string& binary = kWorkerBinary, std::map<std::string, std::optional<std::string>> environment = {}) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  sched_getaffinity(0, sizeof saved, &saved);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved)) cpus.push_back(cpu);
  static std::atomic<unsigned> started{0};
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus[(static_cast<unsigned>(getpid()) + started++) % cpus.size()], &one);
  sched_setaffinity(0, sizeof one, &one);
  auto worker = start_initialized_worker(binary, std::move(environment));
  sched_setaffinity(0, sizeof saved, &saved);
  return worker;
}

class Worker {
 public:
  Worker() : process_(start_single_cpu_worker()) {}
  Worker(const std::string& binary, std::map<std::string, std::optional<std::string>> environment)
      : process_(start_single_cpu_worker(binary, std::move(environment))) {}
  WorkerProcess& process() { return *process_; }

  std::uint64_t send(std::uint16_t k, const json& payload) {
    const std::uint64_t id = next_id_++;
    EXPECT_TRUE(process_->send_next(k, id, payload));
    return id;
  }
  // Reads frames of request `id` until one that ends it: ACK, a result, FINISHED or ERROR.
  // The command loop and the generation thread write independently, so a generation's last
  // frames can come before the ACK of the CANCEL that ended it: frames of this request set
  // aside while waiting for another one are taken first.
  Reply finish(std::uint64_t id) {
    Reply reply;
    for (auto it = other_.begin(); it != other_.end();) {
      if (it->request_id != id) {
        ++it;
        continue;
      }
      reply.frames.push_back(*it);
      it = other_.erase(it);
      if (is_last_of_request(reply.frames.back().kind)) return reply;
    }
    for (;;) {
      std::optional<RawFrame> frame = process_->read_frame();
      if (!frame) throw std::runtime_error("worker output ended");
      if (frame->request_id != id) {
        other_.push_back(*frame);
        continue;
      }
      reply.frames.push_back(*frame);
      if (is_last_of_request(frame->kind)) return reply;
    }
  }
  Reply command(std::uint16_t k, const json& payload) { return finish(send(k, payload)); }
  // The busy flag clears just after a generation's last frame, so a command sent on the
  // heels of FINISHED may still meet it: such a command is repeated, for as long as a loaded
  // machine may take to let the generation thread finish.
  Reply command_when_idle(std::uint16_t k, const json& payload) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      Reply reply = command(k, payload);
      if (reply.error_code() != "worker_busy" || std::chrono::steady_clock::now() > until) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Reply load(const std::vector<std::string>& paths, const json& plan) {
    return command_when_idle(kind::kLoad, json{{"model_files", paths}, {"plan", plan}});
  }
  Reply generate(const json& prompt, const json& sampling) {
    return command_when_idle(kind::kGenerate, json{{"prompt", prompt}, {"sampling", sampling}});
  }
  std::string stderr_text() const { return process_->stderr_text(); }
  // Frames of other requests met while waiting.
  std::vector<RawFrame>& other_frames() { return other_; }

 private:
  static bool is_last_of_request(std::uint16_t k) {
    return k == kind::kAck || k == kind::kError || k == kind::kFinished || k == kind::kInspectResult ||
           k == kind::kProbeResult || k == kind::kPong;
  }

  std::unique_ptr<WorkerProcess> process_;
  std::uint64_t next_id_ = 1;
  std::vector<RawFrame> other_;
};

inline json cpu_plan(int context = 1024, int output = 64, const std::string& band = "instant-short-v0",
                     const std::string& profile = "auto-text-v0") {
  return json{{"profile", profile},
              {"context_tokens", context},
              {"output_tokens", output},
              {"output_reserve_band", band},
              {"placement_profile", "cpu-v0"}};
}

inline json rolling_plan(int context = 2048) {
  return cpu_plan(context, 16384, "rolling-text-16k-v1", "auto-text-rolling-v1");
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline std::string stock_template() { return read_bytes(stock_template_path()); }
inline std::string sha256_of(const std::string& text) { return to_hex(sha256(text)); }

inline json envelope(const std::string& content, const std::string& band = "instant-short-v0",
                     const std::string& policy = "stock-reproducible-v0",
                     const std::string& template_text = stock_template()) {
  return json{
      {"format", "vorlune-prompt-envelope"},
      {"version", 0},
      {"profile", "stock-gguf-v0"},
      {"add_generation_prompt", true},
      {"response_parser", "plain-text-v0"},
      {"template", {{"source", "gguf-embedded"}, {"text", template_text}, {"sha256", sha256_of(template_text)}}},
      {"messages", json::array({{{"role", "user"}, {"content", content}}})},
      {"output_reserve", {{"band", band}}},
      {"sampling", {{"policy_id", policy}}},
      {"stop", {{"policy_id", "model-eog-v0"}}}};
}

inline json reproducible() { return json{{"profile", "reproducible"}}; }
inline json explore() { return json{{"profile", "explore"}}; }

// True when `bytes` is whole, valid UTF-8 (checked here on its own, not by the worker's code).
inline bool is_complete_utf8(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > bytes.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(bytes[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The prompt as the stock template renders it, written out here by hand.
inline std::string rendered_stock_prompt(const std::string& content) {
  return "<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.<|im_end|>\n"
         "<|im_start|>user\n" +
         content + "<|im_end|>\n<|im_start|>assistant\n";
}

// The Qwen2 tokenizer in the test process, through a vocabulary-only load of a tiny model.
class Tokenizer {
 public:
  explicit Tokenizer(const std::string& model_path) {
    static const bool initialized = [] {
      llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
      llama_backend_init();
      return true;
    }();
    (void)initialized;
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    model_ = llama_model_load_from_file(model_path.c_str(), params);
    if (!model_) throw std::runtime_error("cannot load the vocabulary");
    vocab_ = llama_model_get_vocab(model_);
  }
  ~Tokenizer() { llama_model_free(model_); }
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  std::vector<llama_token> tokenize(const std::string& text) const {
    const int n = -llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, true, true);
    std::vector<llama_token> tokens(static_cast<std::size_t>(n));
    llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), tokens.data(), n, true, true);
    return tokens;
  }
  std::string piece(llama_token token) const {
    char buffer[512];
    const int n = llama_token_to_piece(vocab_, token, buffer, sizeof buffer, 0, true);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
  }
  // The token whose piece is exactly `bytes`.
  llama_token token_for(const std::string& bytes) const {
    const int n = llama_vocab_n_tokens(vocab_);
    for (llama_token id = 0; id < n; ++id) {
      if (piece(id) == bytes) return id;
    }
    throw std::runtime_error("no token for the piece");
  }
  // The last token of the rendered stock prompt (where scripted chains start).
  llama_token prompt_end(const std::string& content) const { return tokenize(rendered_stock_prompt(content)).back(); }

 private:
  llama_model* model_ = nullptr;
  const llama_vocab* vocab_ = nullptr;
};

}  // namespace vorlune::testing
