// GENERATE through the built worker binary: scripted models whose output is known token by
// token, random-weight models for the policies, and the generation thread's commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "worker_host.h"

namespace vorlune::testing {
namespace {

// One temporary directory, one random-weight model and one tokenizer over it are shared by every
// test in the suite. Each token id the tests put in a chain comes from this tokenizer, while every
// test starts its own worker processes.
class WorkerGenerate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // A fixed seed makes the random model the same on every run. [0] takes the first path
    // make_tiny_model returns.
    random_model_ = make_tiny_model(dir_->file("random.gguf"),
                                    {"--seed", "21", "--text-only", "--chat-template-file", stock_template_path()})[0];
    // Created once per suite and deleted in TearDownTestSuite. It reads the random model's file.
    tokenizer_ = new Tokenizer(random_model_);
  }
  static void TearDownTestSuite() {
    // The tokenizer goes before the directory that holds its model file.
    delete tokenizer_;
    delete dir_;
  }

  // A scripted model with the stock template whose chain starts at the prompt's last token.
  static std::string scripted_model(const std::string& name, const std::vector<std::vector<int>>& chains,
                                    const std::vector<std::string>& more = {}) {
    // Each chain becomes its own --chain option. Extra options are appended after the chains.
    std::vector<std::string> options{"--chat-template-file", stock_template_path()};
    for (const auto& chain : chains) {
      options.push_back("--chain");
      options.push_back(chain_option(chain));
    }
    options.insert(options.end(), more.begin(), more.end());
    return make_tiny_model(dir_->file(name), options)[0];
  }
  static int single_token(const std::string& text) {
    const auto tokens = tokenizer_->tokenize(text);
    // A text that tokenizes into several tokens fails the test here, since each chain step needs
    // exactly one id.
    EXPECT_EQ(tokens.size(), 1u) << text;
    return tokens.front();
  }
  // The token for a single raw byte, used to split a character across tokens.
  static int byte_token(unsigned char byte) { return tokenizer_->token_for(std::string(1, static_cast<char>(byte))); }
  static int prompt_end(const std::string& content = kContent) { return tokenizer_->prompt_end(content); }

  // Generates with the default envelope on a freshly loaded model.
  static Reply generate_with(const std::string& model, const json& plan = cpu_plan(),
                             const json& prompt = envelope(kContent)) {
    // A new worker per call, so nothing from an earlier load or generation carries over.
    Worker worker;
    EXPECT_EQ(worker.load({model}, plan).last().kind, kind::kAck);
    return worker.generate(prompt, reproducible());
  }
  static void expect_generation_failed(Worker& worker, const Reply& reply, const std::string& text) {
    EXPECT_EQ(reply.error_code(), "generation_failed") << text;
    // A failed generation must send no USAGE frame.
    EXPECT_EQ(reply.count(kind::kUsage), 0u);
    const std::string line = "generation failed: " + text + "\n";
    // The failure text must also appear as its own line on the worker's stderr.
    EXPECT_NE(worker.stderr_text().find(line), std::string::npos) << line;
  }

  static inline const std::string kContent = "Tell me something.";
  static TempDir* dir_;
  static std::string random_model_;
  static Tokenizer* tokenizer_;
};
TempDir* WorkerGenerate::dir_ = nullptr;
std::string WorkerGenerate::random_model_;
Tokenizer* WorkerGenerate::tokenizer_ = nullptr;

TEST_F(WorkerGenerate, ScriptedChainEndsAtEndOfGeneration) {
  const int hello = single_token("Hello"), world = single_token(" world"), bang = single_token("!");
  // After the prompt's last token the model emits "Hello", " world" and "!". kImEnd then ends the
  // generation without adding text.
  const std::string model = scripted_model("short.gguf", {{prompt_end(), hello, world, bang, kImEnd}});
  const Reply reply = generate_with(model);

  // Seven frames: two STATE frames, three deltas at indices 2 to 4, USAGE at index 5 and a closing
  // frame at index 6.
  ASSERT_EQ(reply.frames.size(), 7u);
  EXPECT_EQ(reply.frames[0].kind, kind::kState);
  EXPECT_EQ(reply.frames[0].payload, "{\"state\":\"prefill\"}\n");
  EXPECT_EQ(reply.frames[1].payload, "{\"state\":\"generating\"}\n");
  EXPECT_EQ(reply.deltas(), (std::vector<std::string>{"Hello", " world", "!"}));
  EXPECT_EQ(reply.frames[5].kind, kind::kUsage);
  EXPECT_EQ(reply.stop_reason(), "end_of_generation");

  // USAGE against the rendering and tokenization done here, independently.
  const std::string rendered = rendered_stock_prompt(kContent);
  const json usage = reply.usage();
  // The prompt token count must match a tokenization done here, independently of the worker.
  EXPECT_EQ(usage.at("prompt_tokens"), tokenizer_->tokenize(rendered).size());
  // kImEnd is not counted, so only the three text tokens appear.
  EXPECT_EQ(usage.at("output_tokens"), 3);
  EXPECT_EQ(usage.at("rendered_prompt_sha256"), sha256_of(rendered));
  // Sequence numbers must rise strictly across every frame of the reply.
  for (std::size_t i = 1; i < reply.frames.size(); ++i)
    EXPECT_GT(reply.frames[i].sequence, reply.frames[i - 1].sequence);
}

TEST_F(WorkerGenerate, ChainWithoutEndStopsAtTheOutputLimit) {
  const int a = single_token(" one"), b = single_token(" two"), c = single_token(" three");
  // Ending the chain with `a` again leads back to " two", so the three pieces repeat with no end
  // token.
  const std::string model = scripted_model("cycle.gguf", {{prompt_end(), a, b, c, a}});
  const Reply reply = generate_with(model);  // 64 output tokens
  std::string expected;
  // 64 tokens are 21 full cycles of three pieces plus a final " one".
  for (int i = 0; i < 64; ++i) expected += std::vector<std::string>{" one", " two", " three"}[i % 3];
  EXPECT_EQ(reply.text(), expected);
  EXPECT_EQ(reply.usage().at("output_tokens"), 64);
  EXPECT_EQ(reply.stop_reason(), "output_limit");
}

TEST_F(WorkerGenerate, CharacterSplitOverTokensIsOneDeltaWithWhatPrecedesIt) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> deltas;
  };
  const std::vector<Case> cases{
      {"two byte tokens", {"\xC3", "\xA9"}, {"\xC3\xA9"}},
      {"space and lead byte, then the continuation", {" \xC3", "\xA4"}, {" \xC3\xA4"}},
      {"three-byte character over three tokens", {"\xE3", "\x81", "\x93"}, {"\xE3\x81\x93"}},
  };
  // The index gives each case its own model file name.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<int> chain{prompt_end()};
    for (const auto& piece : c.pieces) chain.push_back(tokenizer_->token_for(piece));
    chain.push_back(kImEnd);
    const Reply reply = generate_with(scripted_model("split-char" + std::to_string(i) + ".gguf", {chain}));
    EXPECT_EQ(reply.deltas(), c.deltas);
    // Usage counts tokens, not deltas: in the last case three tokens make a single delta.
    EXPECT_EQ(reply.usage().at("output_tokens"), c.pieces.size());
    EXPECT_EQ(reply.stop_reason(), "end_of_generation");
  }
}

TEST_F(WorkerGenerate, LongPieceEndingInsideACharacterStreamsItsCompletePart) {
  // A real vocabulary piece of 9 or more bytes that ends with the first byte of a two-byte
  // character (Cyrillic and Japanese pieces of this kind exist). Holding it whole would
  // exceed the 8 bytes that may wait, so its whole characters go out at once.
  int long_token = -1;
  std::string piece;
  // Scans ids below 151643 and stops at the first piece of at least 9 bytes whose last byte is a
  // two-byte lead (0xC2 to 0xDF) and whose other bytes are whole text. The loop condition is
  // checked before the next read, so `piece` still holds that match when the loop ends.
  for (int id = 0; id < 151643 && long_token < 0; ++id) {
    piece = tokenizer_->piece(id);
    const auto last = static_cast<unsigned char>(piece.empty() ? 0 : piece.back());
    if (piece.size() >= 9 && last >= 0xC2 && last <= 0xDF && is_complete_utf8(piece.substr(0, piece.size() - 1))) {
      long_token = id;
    }
  }
  ASSERT_GE(long_token, 0);
  // 0xB0 is a continuation byte that completes the cut character.
  const std::string model = scripted_model("long-piece.gguf", {{prompt_end(), long_token, byte_token(0xB0), kImEnd}});
  const Reply reply = generate_with(model);
  ASSERT_EQ(reply.stop_reason(), "end_of_generation");
  // The first delta carries the long piece's whole characters. The second carries the held lead
  // byte joined with its continuation.
  EXPECT_EQ(reply.deltas(),
            (std::vector<std::string>{piece.substr(0, piece.size() - 1), piece.substr(piece.size() - 1) + "\xB0"}));
}

TEST_F(WorkerGenerate, UnfinishedOrInvalidBytesFail) {
  const int ok = single_token("ok"), one = single_token(" one"), two = single_token(" two");
  struct Case {
    std::string name;
    std::vector<int> chain;
    std::vector<std::string> deltas;
    std::string error;
  };
  // In "stray", 0xC3 followed by "x" is broken, but only two bytes wait when kImEnd arrives, so
  // the generation ends as incomplete rather than invalid. In "invalid-long", 0xFF plus " one" and
  // " two" make 1 + 4 + 4 = 9 held bytes, which trips the invalid check.
  const std::vector<Case> cases{
      // Bytes that can never become valid wait like an unfinished character, so a model that
      // stops while they wait ended incomplete, and one that goes on fails at 9 held bytes.
      {"invalid.gguf", {prompt_end(), ok, byte_token(0xFF), kImEnd}, {"ok"}, "model ended with incomplete UTF-8"},
      {"stray.gguf",
       {prompt_end(), ok, byte_token(0xC3), single_token("x"), kImEnd},
       {"ok"},
       "model ended with incomplete UTF-8"},
      {"invalid-long.gguf",
       {prompt_end(), ok, byte_token(0xFF), one, two, kImEnd},
       {"ok"},
       "model emitted invalid UTF-8"},
      {"incomplete.gguf",
       {prompt_end(), ok, byte_token(0xE3), byte_token(0x81), kImEnd},
       {"ok"},
       "model ended with incomplete UTF-8"},
      // A NUL byte is valid text but cannot travel in a token delta.
      {"nul.gguf", {prompt_end(), byte_token(0x00), kImEnd}, {}, "token delta payload length is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh worker per case, so one failure cannot affect the next case.
    Worker worker;
    ASSERT_EQ(worker.load({scripted_model(c.name, {c.chain})}, cpu_plan()).last().kind, kind::kAck);
    const Reply reply = worker.generate(envelope(kContent), reproducible());
    // Only text completed before the failure goes out: "ok", or nothing at all.
    EXPECT_EQ(reply.deltas(), c.deltas);
    expect_generation_failed(worker, reply, c.error);
  }
}

TEST_F(WorkerGenerate, UnfinishedCharacterAtTheOutputLimitIsDropped) {
  // 63 whole tokens, then a last token that leaves something held.
  std::vector<int> chain{prompt_end()};
  std::string expected;
  for (int id = 9000; chain.size() < 64; ++id) {
    const std::string piece = tokenizer_->piece(id);
    // Skips empty pieces, pieces that are not whole text and pieces that contain a NUL, since a
    // NUL cannot travel in a delta.
    if (piece.empty() || !is_complete_utf8(piece) || piece.find('\0') != std::string::npos) continue;
    chain.push_back(id);
    expected += piece;
  }
  {
    // The space before the cut "é" is whole text and still goes out; the cut byte does not.
    chain.push_back(tokenizer_->token_for(" \xC3"));
    const Reply reply = generate_with(scripted_model("limit.gguf", {chain}, {"--embedding", "128"}));
    EXPECT_EQ(reply.stop_reason(), "output_limit");
    EXPECT_EQ(reply.usage().at("output_tokens"), 64);
    // The 64th token's space goes out, and the cut lead byte is dropped silently at the limit.
    EXPECT_EQ(reply.text(), expected + " ");
    EXPECT_EQ(reply.deltas().back(), " ");
  }
  // A byte that can never become valid is no unfinished character: the generation fails.
  chain.back() = byte_token(0xFF);
  Worker worker;
  ASSERT_EQ(
      worker.load({scripted_model("limit-invalid.gguf", {chain}, {"--embedding", "128"})}, cpu_plan()).last().kind,
      kind::kAck);
  expect_generation_failed(worker, worker.generate(envelope(kContent), reproducible()),
                           "model ended with incomplete UTF-8");
}

TEST_F(WorkerGenerate, CancelWhileACharacterIsHeldIsNoFailure) {
  // "é" split over two byte tokens, endlessly: a CANCEL lands between the two halves about
  // every other time. Whenever it lands, the generation ends "cancelled" with whole text.
  const std::string model =
      scripted_model("halves.gguf", {{prompt_end(), byte_token(0xC3), byte_token(0xA9), byte_token(0xC3)}});
  Worker worker;
  // A rolling plan is used so the generation keeps running until the CANCEL arrives.
  ASSERT_EQ(worker.load({model}, rolling_plan(2048)).last().kind, kind::kAck);
  for (int round = 0; round < 6; ++round) {
    std::uint64_t id = 0;
    Reply reply;
    // Resends GENERATE while the previous round's generation thread is still finishing and the
    // worker answers worker_busy.
    while (reply.frames.empty()) {
      id = worker.send(kind::kGenerate,
                       json{{"prompt", envelope(kContent, "rolling-text-16k-v1")}, {"sampling", reproducible()}});
      const auto first = worker.process().read_frame();
      ASSERT_TRUE(first);
      if (first->payload == "{\"code\":\"worker_busy\"}\n") continue;  // the last round's thread is ending
      reply.frames.push_back(*first);
    }
    // Reads until the first TOKEN_DELTA, so the cancel goes out while text is flowing. An ERROR or
    // FINISHED here would mean the round ended on its own.
    while (reply.frames.back().kind != kind::kTokenDelta) {
      const auto frame = worker.process().read_frame();
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->request_id, id);
      ASSERT_NE(frame->kind, kind::kError) << worker.stderr_text().substr(worker.stderr_text().size() - 300);
      ASSERT_NE(frame->kind, kind::kFinished);
      reply.frames.push_back(*frame);
    }
    worker.send(kind::kCancel, json::object());
    // Collects the generation's remaining frames under its request id.
    Reply rest = worker.finish(id);
    reply.frames.insert(reply.frames.end(), rest.frames.begin(), rest.frames.end());
    ASSERT_EQ(reply.stop_reason(), "cancelled") << worker.stderr_text().substr(0, 200);
    const std::string text = reply.text();
    const int tokens = reply.usage().at("output_tokens").get<int>();
    // An odd token count means the last token was a lead byte still held when the cancel landed.
    // Integer division drops it: 7 tokens give 6 bytes, three characters.
    EXPECT_EQ(text.size(), static_cast<std::size_t>(tokens / 2 * 2)) << "an odd count held half a character";
    // Every emitted pair of bytes must be the full character.
    for (std::size_t i = 0; i < text.size(); i += 2) ASSERT_EQ(text.substr(i, 2), "\xC3\xA9");
  }
}

TEST_F(WorkerGenerate, EndOfGenerationAsFirstToken) {
  const Reply reply = generate_with(scripted_model("silent.gguf", {{prompt_end(), kImEnd}}));
  // With no text there is no TOKEN_DELTA at all, not even an empty one.
  EXPECT_EQ(reply.count(kind::kTokenDelta), 0u);
  EXPECT_EQ(reply.usage().at("output_tokens"), 0);
  EXPECT_EQ(reply.stop_reason(), "end_of_generation");
}

TEST_F(WorkerGenerate, EnvelopeErrorTable) {
  // Copies the default envelope and applies one change, so each case differs from a valid envelope
  // in exactly one place.
  auto changed = [](const std::function<void(json&)>& change) {
    json prompt = envelope(kContent);
    change(prompt);
    return prompt;
  };
  const std::string tmpl = stock_template();
  // The correct digest in uppercase hex is refused, so digests are compared as exact lowercase
  // text.
  std::string upper = sha256_of(tmpl);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A digest one character short (63) is only a mismatch, while 65 characters hits the bound check
  // first.
  const std::vector<std::pair<json, std::string>> cases{
      {changed([](json& p) { p["add_generation_prompt"] = false; }), "unsupported PromptEnvelope v0 profile"},
      {changed([](json& p) { p["version"] = 1; }), "unsupported PromptEnvelope v0 profile"},
      {changed([](json& p) { p["format"] = "vorlune-prompt"; }), "unsupported PromptEnvelope v0 profile"},
      {changed([](json& p) { p["response_parser"] = "json-v0"; }), "unsupported PromptEnvelope v0 profile"},
      {changed([](json& p) { p["extra"] = 1; }), "PromptEnvelope v0 does not match its contract"},
      {changed([](json& p) {
         p.erase("stop");
         p["stops"] = 1;
       }),
       "PromptEnvelope v0 is missing a field"},
      {changed([](json& p) { p["template"]["source"] = "capsule"; }), "prompt template is not GGUF-bound"},
      {changed([&](json& p) { p["template"]["sha256"] = upper; }), "prompt template digest does not match"},
      {changed([&](json& p) { p["template"]["sha256"] = sha256_of(tmpl).substr(1); }),
       "prompt template digest does not match"},
      {changed([](json& p) { p["template"]["sha256"] = std::string(65, 'a'); }),
       "prompt template digest is outside its bound"},
      {changed([](json& p) { p["template"]["text"] = 7; }), "prompt template must be text"},
      {changed([&](json& p) {
         // A template one byte shorter, with its own matching digest, passes the envelope checks
         // but differs from the template embedded in the loaded model.
         const std::string other = tmpl.substr(0, tmpl.size() - 1);
         p["template"] = {{"source", "gguf-embedded"}, {"text", other}, {"sha256", sha256_of(other)}};
       }),
       "loaded model chat template differs from the capsule"},
      {changed([](json& p) { p["messages"].push_back(p["messages"][0]); }),
       "stock prompt requires exactly one message"},
      {changed([](json& p) { p["messages"] = json::array(); }), "stock prompt requires exactly one message"},
      {changed([](json& p) { p["messages"][0]["role"] = "system"; }), "stock prompt accepts only one user role"},
      {changed([](json& p) { p["messages"][0]["name"] = "x"; }), "prompt message does not match its contract"},
      {changed([](json& p) { p["messages"][0]["content"] = ""; }), "prompt content is outside its bound"},
      {changed([](json& p) { p["messages"][0]["content"] = std::string(196609, 'x'); }),
       "prompt content is outside its bound"},
      {changed([](json& p) { p["output_reserve"]["band"] = "huge-v0"; }), "output reserve band is unsupported"},
      {changed([](json& p) { p["output_reserve"]["band"] = "interactive-medium-v0"; }),
       "prompt reserve does not match the automatic plan"},
      {changed([](json& p) { p["output_reserve"]["extra"] = 1; }), "output reserve does not match its contract"},
      {changed([](json& p) { p["stop"]["policy_id"] = "never"; }), "prompt execution policy is unsupported"},
      {changed([](json& p) { p["sampling"]["policy_id"] = "stock-explore-v0"; }),
       "sampling policy does not match the prompt envelope"},
      {changed([](json& p) { p["sampling"]["policy_id"] = "stock-creative-v0"; }), "sampling policy is unsupported"},
  };
  // One worker serves every case. Each failure leaves it loaded, as the successful GENERATE at the
  // end confirms.
  Worker worker;
  ASSERT_EQ(worker.load({random_model_}, cpu_plan()).last().kind, kind::kAck);
  for (const auto& [prompt, text] : cases)
    expect_generation_failed(worker, worker.generate(prompt, reproducible()), text);

  // The sampling document.
  const json prompt = envelope(kContent);
  // A sampling document whose profile is not text is invalid before any other check.
  expect_generation_failed(worker, worker.generate(prompt, json{{"profile", 1}}), "sampling policy is invalid");
  expect_generation_failed(worker, worker.generate(prompt, json{{"profile", "reproducible"}, {"x", 1}}),
                           "sampling policy does not match its contract");
  expect_generation_failed(worker, worker.generate(prompt, explore()),
                           "sampling policy does not match the prompt envelope");
  // The loop's own shape check comes first.
  EXPECT_EQ(worker.command_when_idle(kind::kGenerate, json{{"prompt", prompt}}).error_code(), "protocol_error");
  // And the envelope is fine after all.
  EXPECT_EQ(worker.generate(prompt, reproducible()).last().kind, kind::kFinished);
}

TEST_F(WorkerGenerate, TemplatesOtherThanTheStockOne) {
  // A model without a template cannot match any envelope.
  const std::string bare = make_tiny_model(dir_->file("bare.gguf"))[0];
  {
    Worker worker;
    ASSERT_EQ(worker.load({bare}, cpu_plan()).last().kind, kind::kAck);
    expect_generation_failed(worker, worker.generate(envelope(kContent), reproducible()),
                             "loaded model chat template differs from the capsule");
  }
  // A plain ChatML template renders the user turn alone.
  const std::string chatml =
      "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + "
      "'\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";
  // --chat-template embeds the given text directly, unlike --chat-template-file.
  const std::string chatml_model = make_tiny_model(dir_->file("chatml.gguf"), {"--chat-template", chatml})[0];
  {
    Worker worker;
    ASSERT_EQ(worker.load({chatml_model}, cpu_plan()).last().kind, kind::kAck);
    // The envelope carries the same ChatML text as the model, so the template checks pass.
    const Reply reply =
        worker.generate(envelope(kContent, "instant-short-v0", "stock-reproducible-v0", chatml), reproducible());
    ASSERT_EQ(reply.last().kind, kind::kFinished);
    const std::string rendered = "<|im_start|>user\n" + kContent + "<|im_end|>\n<|im_start|>assistant\n";
    EXPECT_EQ(reply.usage().at("rendered_prompt_sha256"), sha256_of(rendered));
    EXPECT_EQ(reply.usage().at("prompt_tokens"), tokenizer_->tokenize(rendered).size());
  }
  // Variants of the stock template: only the exact stock bytes get the default system turn,
  // and any other text that carries the sentence is refused.
  const std::string stock = stock_template();
  std::string sentence_broken = stock;
  for (std::size_t at = 0; (at = sentence_broken.find("Alibaba Cloud.", at)) != std::string::npos;) {
    sentence_broken[at + 13] = '!';
  }
  struct Case {
    const char* name;
    std::string tmpl;
    std::string rendered;  // empty: refused
  };
  const std::vector<Case> cases{
      {"stock", stock, rendered_stock_prompt(kContent)},
      {"llama.cpp single-brace copy", read_bytes(template_path("Qwen-Qwen2.5-7B-Instruct.jinja")), ""},
      {"one byte appended", stock + "\n", ""},
      {"sentence broken by one byte in each place", sentence_broken,
       "<|im_start|>user\n" + kContent + "<|im_end|>\n<|im_start|>assistant\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string model =
        make_tiny_model(dir_->file("variant" + std::to_string(i) + ".gguf"), {"--chat-template", c.tmpl})[0];
    Worker worker;
    ASSERT_EQ(worker.load({model}, cpu_plan()).last().kind, kind::kAck);
    const Reply reply =
        worker.generate(envelope(kContent, "instant-short-v0", "stock-reproducible-v0", c.tmpl), reproducible());
    if (c.rendered.empty()) {
      expect_generation_failed(worker, reply, "unqualified Qwen default-system template variant");
    } else {
      ASSERT_EQ(reply.last().kind, kind::kFinished);
      EXPECT_EQ(reply.usage().at("rendered_prompt_sha256"), sha256_of(c.rendered));
    }
  }
}

TEST_F(WorkerGenerate, ContextPolicyEdges) {
  // Content whose rendered prompt has exactly `tokens` tokens.
  auto content_of = [&](std::size_t tokens) {
    std::string content = "x";
    while (tokenizer_->tokenize(rendered_stock_prompt(content)).size() < tokens) content += " a";
    EXPECT_EQ(tokenizer_->tokenize(rendered_stock_prompt(content)).size(), tokens);
    return content;
  };
  Worker worker;
  // Plain plan of 512 with 64 reserved: 448 prompt tokens fit, 449 do not.
  ASSERT_EQ(worker.load({random_model_}, cpu_plan(512, 64)).last().kind, kind::kAck);
  const Reply fits = worker.generate(envelope(content_of(448)), reproducible());
  ASSERT_EQ(fits.last().kind, kind::kFinished);
  EXPECT_EQ(fits.usage().at("prompt_tokens"), 448);
  expect_generation_failed(worker, worker.generate(envelope(content_of(449)), reproducible()),
                           "prompt does not fit the CPU bootstrap context policy");

  // Rolling window of 2048: 1,792 prompt tokens are admitted, 1,793 are not. The admitted
  // one is cancelled once it runs.
  ASSERT_EQ(worker.load({random_model_}, rolling_plan(2048)).last().kind, kind::kAck);
  const json admitted = envelope(content_of(1792), "rolling-text-16k-v1");
  // Sent without waiting for the reply, so the test can cancel once generation has started.
  const std::uint64_t id = worker.send(kind::kGenerate, json{{"prompt", admitted}, {"sampling", reproducible()}});
  // Reads frames until the "generating" STATE. An ERROR before that fails the test.
  for (;;) {
    const auto frame = worker.process().read_frame();
    ASSERT_TRUE(frame);
    if (frame->kind == kind::kState && frame->payload == "{\"state\":\"generating\"}\n") break;
    ASSERT_NE(frame->kind, kind::kError);
  }
  worker.command(kind::kCancel, json::object());
  const Reply cancelled = worker.finish(id);
  EXPECT_EQ(cancelled.stop_reason(), "cancelled");
  expect_generation_failed(worker, worker.generate(envelope(content_of(1793), "rolling-text-16k-v1"), reproducible()),
                           "rolling context is outside its admitted window");

  // A model trained on 256 tokens fits no plain bucket, and no rolling window.
  const std::string short_model = make_tiny_model(
      dir_->file("short.gguf"), {"--context-length", "256", "--chat-template-file", stock_template_path()})[0];
  // Loading succeeds, because the context policy is applied only at GENERATE.
  ASSERT_EQ(worker.load({short_model}, cpu_plan(512, 64)).last().kind, kind::kAck);
  expect_generation_failed(worker, worker.generate(envelope("Hi"), reproducible()),
                           "prompt does not fit the CPU bootstrap context policy");
  ASSERT_EQ(worker.load({short_model}, rolling_plan(2048)).last().kind, kind::kAck);
  expect_generation_failed(worker, worker.generate(envelope("Hi", "rolling-text-16k-v1"), reproducible()),
                           "rolling context is outside its admitted window");
}

TEST_F(WorkerGenerate, RollingGenerationRunsPastItsWindow) {
  Worker worker;
  ASSERT_EQ(worker.load({random_model_}, rolling_plan(2048)).last().kind, kind::kAck);
  const std::uint64_t id = worker.send(
      kind::kGenerate, json{{"prompt", envelope("Hi", "rolling-text-16k-v1")}, {"sampling", reproducible()}});
  Reply reply;
  std::size_t deltas = 0;
  bool cancel_sent = false;
  std::uint64_t cancel_id = 0;
  for (;;) {
    const auto frame = worker.process().read_frame();
    ASSERT_TRUE(frame);
    // The CANCEL's own ACK carries its id and is skipped. The cancel_sent check stops a frame with
    // id 0 from being skipped before any CANCEL was sent.
    if (frame->request_id == cancel_id && cancel_sent) continue;  // its ACK
    ASSERT_EQ(frame->request_id, id);
    // Prints only the last 2000 characters of stderr, or all of it when shorter.
    ASSERT_NE(frame->kind, kind::kError) << worker.stderr_text().substr(
        worker.stderr_text().size() > 2000 ? worker.stderr_text().size() - 2000 : 0);
    reply.frames.push_back(*frame);
    // The CANCEL goes out after 4500 deltas, more than twice the window of 2048.
    if (frame->kind == kind::kTokenDelta && ++deltas == 4500 && !cancel_sent) {
      cancel_id = worker.send(kind::kCancel, json::object());
      cancel_sent = true;
    }
    if (frame->kind == kind::kFinished) break;
  }
  // The window of 2048 was shifted at least twice without a fault.
  EXPECT_GT(reply.usage().at("output_tokens").get<int>(), 4000);
  EXPECT_EQ(reply.stop_reason(), "cancelled");
}

TEST_F(WorkerGenerate, BusyCancelAndShutdownDuringGeneration) {
  const int a = single_token(" one"), b = single_token(" two");
  const std::string model = scripted_model("endless.gguf", {{prompt_end(), a, b, a}});
  const json prompt = envelope(kContent, "rolling-text-16k-v1");
  // Loads a rolling plan, sends GENERATE and reads until the first delta, an error or the end of
  // the stream, then returns the request id.
  auto start = [&](Worker& worker) {
    EXPECT_EQ(worker.load({model}, rolling_plan(2048)).last().kind, kind::kAck);
    const std::uint64_t id = worker.send(kind::kGenerate, json{{"prompt", prompt}, {"sampling", reproducible()}});
    for (;;) {  // wait for the first text
      const auto frame = worker.process().read_frame();
      if (!frame || frame->kind == kind::kTokenDelta || frame->kind == kind::kError) break;
    }
    return id;
  };
  {
    Worker worker;
    const std::uint64_t id = start(worker);
    // While generating, a second GENERATE is answered worker_busy. So is a LOAD, while PING is
    // still answered with PONG.
    EXPECT_EQ(worker.command(kind::kGenerate, json{{"prompt", prompt}, {"sampling", reproducible()}}).error_code(),
              "worker_busy");
    EXPECT_EQ(worker.command(kind::kLoad, json{{"model_files", {model}}, {"plan", rolling_plan()}}).error_code(),
              "worker_busy");
    EXPECT_EQ(worker.command(kind::kPing, json::object()).last().kind, kind::kPong);
    const Reply ack = worker.command(kind::kCancel, json::object());
    // CANCEL is acknowledged with its own payload. The generation's remaining frames then follow
    // under the generation's id.
    EXPECT_EQ(ack.last().payload, "{\"operation\":\"cancel\"}\n");
    const Reply rest = worker.finish(id);
    EXPECT_EQ(rest.stop_reason(), "cancelled");
    const json usage = rest.usage();
    EXPECT_GT(usage.at("output_tokens").get<int>(), 0);
    // More than zero and fewer than 16384 tokens show the generation stopped early on the cancel.
    EXPECT_LT(usage.at("output_tokens").get<int>(), 16384);
    // The next GENERATE runs normally: the cancel flag was cleared.
    ASSERT_EQ(worker.load({model}, cpu_plan()).last().kind, kind::kAck);
    const Reply next = worker.generate(envelope(kContent), reproducible());
    EXPECT_EQ(next.stop_reason(), "output_limit");
    EXPECT_EQ(next.usage().at("output_tokens"), 64);
  }
  {
    Worker worker;
    const std::uint64_t id = start(worker);
    const std::uint64_t shutdown = worker.send(kind::kShutdown, json::object());
    std::vector<std::uint16_t> order;
    // Reads until the worker's output ends. Deltas are ignored, and only the closing frames of
    // both requests are recorded, in the order they arrive.
    while (const auto frame = worker.process().read_frame()) {
      if (frame->request_id == id && frame->kind != kind::kTokenDelta) order.push_back(frame->kind);
      if (frame->request_id == shutdown) {
        order.push_back(frame->kind);
        EXPECT_EQ(frame->payload, "{\"operation\":\"shutdown\"}\n");
      }
    }
    // The running generation is closed with USAGE and FINISHED before SHUTDOWN is acknowledged,
    // and the process then exits with status 0.
    EXPECT_EQ(order, (std::vector<std::uint16_t>{kind::kUsage, kind::kFinished, kind::kAck}));
    EXPECT_EQ(worker.process().wait(), 0);
  }
}

TEST_F(WorkerGenerate, ReplacedModelFileIsReadAgain) {
  const int hello = single_token("Hello"), bye = single_token(" two");
  const std::string path = scripted_model("swap.gguf", {{prompt_end(), hello, kImEnd}});
  // The second model is built under another name, to be renamed over the first later.
  scripted_model("swap-next.gguf", {{prompt_end(), bye, kImEnd}});
  Worker worker;
  ASSERT_EQ(worker.load({path}, cpu_plan()).last().kind, kind::kAck);
  EXPECT_EQ(worker.generate(envelope(kContent), reproducible()).text(), "Hello");
  // Replaces the file under the loaded path with a model whose chain emits " two".
  std::filesystem::rename(dir_->file("swap-next.gguf"), path);
  // Loading the same path again must pick up the replacement, as the changed text below shows.
  ASSERT_EQ(worker.load({path}, cpu_plan()).last().kind, kind::kAck);
  EXPECT_EQ(worker.generate(envelope(kContent), reproducible()).text(), " two");
}

TEST_F(WorkerGenerate, ExploreSamplingGenerates) {
  Worker worker;
  ASSERT_EQ(worker.load({random_model_}, cpu_plan()).last().kind, kind::kAck);
  // The envelope and the sampling document both name explore; when they disagree the request is
  // refused, as EnvelopeErrorTable shows.
  const Reply reply = worker.generate(envelope(kContent, "instant-short-v0", "stock-explore-v0"), explore());
  ASSERT_EQ(reply.last().kind, kind::kFinished) << worker.stderr_text();
  // Only that some tokens came out is checked; the generated text is not compared.
  EXPECT_GT(reply.usage().at("output_tokens").get<int>(), 0);
}

}  // namespace
}  // namespace vorlune::testing
