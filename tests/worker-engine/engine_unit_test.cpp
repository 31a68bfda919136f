// Unit tests of the engine's pure rules: UTF-8 cutting, the context policy, the memory
// estimate, bundle admission and the stock template. Plans are tested through the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/sha256.h"
#include "common/utf8.h"
#include "tiny_model.h"
#include "worker/engine/context_policy.h"
#include "worker/engine/headroom.h"
#include "worker/engine/llama_engine.h"
#include "worker/engine/prompt.h"
#include "worker/engine/retained_model_paths.h"
#include "worker/engine/utf8_stream.h"

namespace vorlune::inference {
namespace {

using vorlune::testing::TempDir;

// Runs the action and returns the message of the std::exception it throws, or an empty string when
// it returns normally. Exceptions not derived from std::exception pass through, and a thrown
// exception with an empty message looks the same as success.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- UTF-8 ----

TEST(Utf8Stream, HoldsUntilEverythingHeldIsValid) {
  // Each row pushes its pieces in order; `deltas` is what each push returns and `held` what
  // waits afterwards.
  struct Case {
    // Label that SCOPED_TRACE shows, so a failing row names itself.
    const char* name;
    // Pushed one at a time and in order into a single stream.
    std::vector<std::string> pieces;
    // One expected return value per piece, compared as a whole vector, so an empty return counts
    // as much as a non-empty one.
    std::vector<std::string> deltas;
    // Bytes still waiting after the last push. Most rows end with nothing held, so the default is
    // empty.
    std::string held = "";
  };
  // Whole characters only. With a lead byte added, the piece is 11 bytes, past what may wait, so
  // only the lead byte is held.
  const std::string letters = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5";  // "приве", 10 bytes
  const std::vector<Case> cases{
      {"ascii goes out at once", {"ab", "c"}, {"ab", "c"}},
      {"split character joins what came before it", {" \xC3", "\xA4"}, {"", " \xC3\xA4"}},
      {"three-byte character cut after one and two bytes", {"\xE3", "\x82", "\x93!"}, {"", "", "\xE3\x82\x93!"}},
      {"four-byte character held for three bytes", {"\xF0\x9F\x98", "\x80"}, {"", "\xF0\x9F\x98\x80"}},
      {"eight bytes ending inside a character still wait whole", {"abcdefg\xC3", "\xA9"}, {"", "abcdefg\xC3\xA9"}},
      {"nine bytes: whole characters go, the unfinished one waits", {"abcdefgh\xC3", "\xA9"}, {"abcdefgh", "\xC3\xA9"}},
      {"long Cyrillic piece ending in half a letter", {letters + "\xD1", "\x82!"}, {letters, "\xD1\x82!"}},
      {"unfinished character reaches nine bytes over several pieces",
       {"abcd", "ef\xC3", "\xA9ghij\xE3"},
       {"abcd", "", "ef\xC3\xA9ghij"},
       "\xE3"},
      {"nine bytes ending in two bytes of a three-byte character",
       {"abcdefg\xE0\xA0", "\x80"},
       {"abcdefg", "\xE0\xA0\x80"}},
      {"ten bytes ending in three bytes of U+10FFFF", {"abcdefg\xF4\x8F\xBF", "\xBF"}, {"abcdefg", "\xF4\x8F\xBF\xBF"}},
      {"NUL is a character", {std::string(1, '\0')}, {std::string(1, '\0')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stream per row, so bytes held by one row cannot leak into the next.
    Utf8Stream stream;
    std::vector<std::string> deltas;
    for (const auto& piece : c.pieces) deltas.push_back(stream.push(piece));
    EXPECT_EQ(deltas, c.deltas);
    EXPECT_EQ(stream.pending(), c.held);
  }
}

TEST(Utf8Stream, InvalidBytesWaitAndFailAtNineHeldBytes) {
  const std::vector<std::string> invalid{
      "\x80",             // continuation where a character starts
      "\xC0",             // always overlong
      "\xC1\xBF",         //
      "\xF5",             // above U+10FFFF
      "\xFF",             //
      "\xE0\x80",         // overlong three-byte form, seen at its second byte
      "\xED\xA0",         // surrogate
      "\xF0\x80",         // overlong four-byte form
      "\xF4\x90",         // above U+10FFFF
      "\xC3\x41",         // lead without continuation
      "ok \xE3\x81\x41",  // broken in the middle of a piece
  };
  for (const auto& bytes : invalid) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    Utf8Stream stream;
    // Held like an unfinished character while at most 8 bytes wait.
    std::string held = bytes;
    EXPECT_EQ(stream.push(bytes), "");
    // Pads with one valid byte per push until exactly kMaxHeldBytes wait. Each push must still
    // return nothing, because the invalid start is held like an unfinished character. A two-byte
    // row such as "\xC1\xBF" takes six pushes of "x".
    while (held.size() < Utf8Stream::kMaxHeldBytes) {
      EXPECT_EQ(stream.push("x"), "");
      held += "x";
    }
    EXPECT_EQ(stream.pending(), held);
    // The stream already reports that the held bytes can never complete, even though nothing has
    // failed yet.
    EXPECT_FALSE(stream.pending_can_complete());
    // The push that would make one byte more than kMaxHeldBytes wait turns the held invalid bytes
    // into an error.
    EXPECT_EQ(error_of([&] { stream.push("x"); }), "model emitted invalid UTF-8");
  }
  // A single long piece is judged at once, and a start of a character that no continuation can
  // complete is invalid even at the very end.
  for (const char* bytes : {"abcdefgh\xFF", "abcdefgh\xE0\x80", "abcdefgh\xED\xA0", "abcdefgh\xF0\x8F",
                            "abcdefgh\xF4\x90", "abcdefgh\xF4\x8F\xC0"}) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    Utf8Stream stream;
    // Each piece is longer than what may wait, so it is judged on its single push and throws
    // without any padding.
    EXPECT_EQ(error_of([&] { stream.push(bytes); }), "model emitted invalid UTF-8");
  }
}

TEST(Utf8Stream, EndingReleasesWholeCharactersAndDropsTheUnfinishedOne) {
  Utf8Stream stream;
  // "ab" is whole text but waits together with the cut character after it, because the whole
  // four-byte piece is short enough to be held.
  EXPECT_EQ(stream.push("ab\xE3\x81"), "");
  EXPECT_TRUE(stream.pending_can_complete());
  // Ending releases the complete prefix and discards the unfinished bytes, so nothing stays
  // pending.
  EXPECT_EQ(stream.release_complete_part(), "ab");
  EXPECT_FALSE(stream.has_pending());
  EXPECT_EQ(stream.push("\xC3"), "");
  // A lone lead byte has no complete part: nothing is released and the byte is dropped.
  EXPECT_EQ(stream.release_complete_part(), "");
  EXPECT_FALSE(stream.has_pending());
}

TEST(Utf8Stream, ValidityOfWholeTexts) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
  // A four-byte sequence missing its last byte is invalid as a whole text.
  EXPECT_FALSE(is_valid_utf8("\xF4\x8F\xBF"));
  // A lead of 0xED followed by a continuation above 0x9F encodes a surrogate, which UTF-8 forbids
  // even when the sequence is complete.
  EXPECT_FALSE(is_valid_utf8("\xED\xBF\xBF"));
}

// ---- context policy ----

TEST(ContextPolicy, PlainPlansTakeTheSmallestBucket) {
  // As these cases use them, the arguments are the rolling flag, plan context, output reserve,
  // training context and prompt tokens. The result is the smallest bucket that holds prompt plus
  // reserve: 1500 + 512 = 2012 fits 2048. In the next case 4212 is over the plan's 4096.
  EXPECT_EQ(context_size_for(false, 4096, 512, 32768, 1500), 2048u);  // need 2012
  EXPECT_EQ(error_of([] { context_size_for(false, 4096, 512, 32768, 3700); }),
            "prompt does not fit the CPU bootstrap context policy");  // need 4212
  // 1 + 64 = 65 still gets 512, the smallest bucket these cases reach.
  EXPECT_EQ(context_size_for(false, 1024, 64, 32768, 1), 512u);
  // 448 + 64 = 512 fills the 512 bucket exactly. One more token moves the plan up to 1024.
  EXPECT_EQ(context_size_for(false, 1024, 64, 32768, 448), 512u);
  EXPECT_EQ(context_size_for(false, 1024, 64, 32768, 449), 1024u);
  // The training context caps the plan.
  EXPECT_EQ(error_of([] { context_size_for(false, 4096, 512, 1000, 100); }),
            "prompt does not fit the CPU bootstrap context policy");
  // 1024 + 7168 = 8192 equals both the plan and the training context. A prompt of 1025 is one
  // token over.
  EXPECT_EQ(context_size_for(false, 8192, 7168, 8192, 1024), 8192u);
  EXPECT_THROW(context_size_for(false, 8192, 7168, 8192, 1025), std::runtime_error);
}

TEST(ContextPolicy, RollingWindows) {
  // A rolling window of 2048 admits prompts up to 1792, which is 256 below the window. A reserve
  // of 16384, far larger than the window, does not reject it.
  EXPECT_EQ(context_size_for(true, 2048, 16384, 32768, 1792), 2048u);
  EXPECT_EQ(error_of([] { context_size_for(true, 2048, 16384, 32768, 1793); }),
            "rolling context is outside its admitted window");
  EXPECT_EQ(context_size_for(true, 8192, 16384, 4096, 100), 4096u);  // capped by training
  // Training caps the window at 3000, which the rolling policy does not admit, so the call throws
  // instead of shrinking the window further.
  EXPECT_THROW(context_size_for(true, 4096, 16384, 3000, 100), std::runtime_error);
}

// ---- memory test ----

TEST(Headroom, EstimateAndDeviceRules) {
  constexpr std::uint64_t GiB = 1ull << 30;
  // A GPU with 6 GiB free of 8 GiB total. The later cases show the fields are type, free bytes and
  // total bytes.
  const DeviceMemory six_free{GGML_BACKEND_DEVICE_TYPE_GPU, 6 * GiB, 8 * GiB};
  // The need is model bytes, plus the larger of a tenth or 768 MiB, plus 2 GiB. Here 5.75 GiB fits
  // in 6 GiB free, while 6.25 GiB in the next case does not.
  EXPECT_TRUE(device_has_headroom(six_free, 3 * GiB));             // 3 + 0.75 + 2
  EXPECT_FALSE(device_has_headroom(six_free, 3 * GiB + GiB / 2));  // 3.5 + 0.75 + 2
  // With no model bytes the estimate is the 768 MiB floor (805306368 bytes) plus the fixed 2 GiB.
  EXPECT_EQ(required_accelerator_bytes(0), 805306368ull + 2 * GiB);
  EXPECT_EQ(required_accelerator_bytes(10 * GiB), 10 * GiB + GiB + 2 * GiB);  // a tenth beats 768 MiB
  // An unknown device never has headroom.
  EXPECT_FALSE(device_has_headroom(std::nullopt, 0));
  // A CPU device is refused whatever its memory, while an integrated GPU with the same numbers is
  // accepted.
  EXPECT_FALSE(device_has_headroom(DeviceMemory{GGML_BACKEND_DEVICE_TYPE_CPU, 64 * GiB, 64 * GiB}, 0));
  EXPECT_TRUE(device_has_headroom(DeviceMemory{GGML_BACKEND_DEVICE_TYPE_IGPU, 64 * GiB, 64 * GiB}, 0));
  // A device reporting more free memory than total is refused.
  EXPECT_FALSE(device_has_headroom(DeviceMemory{GGML_BACKEND_DEVICE_TYPE_GPU, 64 * GiB, 32 * GiB}, 0));
  // Adding the margins to a value this close to UINT64_MAX would wrap around, so the estimate
  // throws instead.
  EXPECT_EQ(error_of([] { required_accelerator_bytes(UINT64_MAX - GiB); }), "accelerator memory estimate overflowed");
}

TEST(Headroom, SparseFilesCountByTheirSize) {
  TempDir dir;
  std::vector<std::string> paths;
  for (const char* name : {"a.gguf", "b.gguf"}) {
    paths.push_back(dir.file(name));
    std::ofstream(paths.back()).close();
    // An empty file extended by truncate reports 3 GiB but allocates no blocks, so the test needs
    // no real disk space.
    ASSERT_EQ(truncate(paths.back().c_str(), 3ll << 30), 0);  // 3 GiB, no blocks
  }
  const RetainedModelPaths bundle(paths);
  // Apparent sizes are summed: 2 × 3 GiB.
  EXPECT_EQ(bundle.total_bytes(), 6ull << 30);
  // Only the Metal placement is measured; the CPU placement passes without a device.
  EXPECT_TRUE(accelerator_has_headroom(nullptr, bundle, 4096, "cpu-v0"));
  // With a null device the Metal placement has nothing to measure and is refused.
  EXPECT_FALSE(accelerator_has_headroom(nullptr, bundle, 4096, "metal-full-v0"));
}

// ---- bundle ----

TEST(RetainedModelPaths, AdmitsOnlyAbsoluteRegularFiles) {
  TempDir dir;
  const std::string file = dir.file("m.gguf");
  // One byte of content makes this a non-empty regular file.
  std::ofstream(file) << "x";
  std::filesystem::create_symlink(file, dir.file("link.gguf"));
  std::filesystem::create_directory(dir.file("folder"));

  EXPECT_NO_THROW(RetainedModelPaths({file}));
  // 64 entries, even repeats of one file, are admitted. 65 entries are refused, and so is an empty
  // list.
  EXPECT_NO_THROW(RetainedModelPaths(std::vector<std::string>(64, file)));
  const std::string unsafe = "model bundle contains an unsafe path";
  EXPECT_EQ(error_of([&] { RetainedModelPaths(std::vector<std::string>(65, file)); }), unsafe);
  EXPECT_EQ(error_of([&] { RetainedModelPaths(std::vector<std::string>{}); }), unsafe);
  // Each path is refused on its own: a relative path, a symlink, a directory, a missing file, a
  // path through a regular file, a 4097-character path and a device node.
  for (const std::string& path :
       {std::string("m.gguf"), dir.file("link.gguf"), dir.file("folder"), dir.file("missing.gguf"), file + "/x",
        std::string("/") + std::string(4096, 'a'), std::string("/dev/null")}) {
    // Only the first 80 characters are printed, so the long path does not flood the log.
    EXPECT_EQ(error_of([&] { RetainedModelPaths({path}); }), unsafe) << path.substr(0, 80);
  }
}

TEST(RetainedModelPaths, SameFilesMeansSameIdentity) {
  TempDir dir;
  const std::string a = dir.file("a.gguf");
  std::ofstream(a) << "one";
  const RetainedModelPaths first({a});
  // Two bundles built from the same unchanged file compare equal.
  EXPECT_TRUE(first.same_files_as(RetainedModelPaths({a})));

  // Replaced by rename: a new inode under the old name.
  std::ofstream(dir.file("new.gguf")) << "one";
  // The file renamed into place has the same bytes as the old one. Identity therefore follows the
  // file itself, not its name or content.
  std::filesystem::rename(dir.file("new.gguf"), a);
  EXPECT_FALSE(first.same_files_as(RetainedModelPaths({a})));

  // Rewritten in place with another size.
  const RetainedModelPaths second({a});
  // Appending keeps the inode but changes the size, and that alone makes the bundles differ.
  std::ofstream(a, std::ios::app) << "two";
  EXPECT_FALSE(second.same_files_as(RetainedModelPaths({a})));
}

TEST(LoadArguments, MemberCountIsCheckedBeforeThePlan) {
  LlamaEngine engine("", 1);
  // An empty list and a list of 129 members both fail the count check.
  EXPECT_EQ(error_of([&] { engine.load({}, nlohmann::json::object(), [] {}); }),
            "model bundle member count is invalid");
  EXPECT_EQ(error_of([&] { engine.load(std::vector<std::string>(129, "/m.gguf"), nlohmann::json::object(), [] {}); }),
            "model bundle member count is invalid");
  // One member passes the count check. The empty plan object is then rejected even though /m.gguf
  // does not exist, so the plan is judged before the path.
  EXPECT_EQ(error_of([&] { engine.load({"/m.gguf"}, nlohmann::json::object(), [] {}); }),
            "automatic execution plan does not match its contract");
  // INSPECT needs no library and never raises.
  EXPECT_EQ(engine.inspect(nlohmann::json::array()).dump(),
            R"({"compatible":false,"details":{"profile":"invalid_capsule"}})");
}

// ---- template ----

// The Qwen2.5 template as llama.cpp's tree keeps it: the tool-call example in single braces.
std::string single_brace_qwen_template() {
  // Read in binary mode so the bytes compare exactly with the compiled-in template.
  std::ifstream in(vorlune::testing::template_path("Qwen-Qwen2.5-7B-Instruct.jinja"), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(StockTemplate, IsTheFormThatQwenGgufFilesCarry) {
  // Length and SHA-256 together pin the stock template byte for byte.
  EXPECT_EQ(kStockChatTemplate.size(), 2509u);
  EXPECT_EQ(sha256_hex(kStockChatTemplate), "d5495a1e5db0611132a97e46a65dbb64a642a499421228b9c8b93229097fa9a4");
  // The same text as llama.cpp's copy except for the doubled braces around the example.
  std::string doubled = single_brace_qwen_template();
  const std::string example = R"({\"name\": <function-name>, \"arguments\": <args-json-object>})";
  // The single-brace example must be present in the file's copy. Wrapping it in one more brace on
  // each side must then reproduce the stock text exactly.
  const std::size_t at = doubled.find(example);
  ASSERT_NE(at, std::string::npos);
  doubled.replace(at, example.size(), "{" + example + "}");
  EXPECT_EQ(doubled, std::string(kStockChatTemplate));
  EXPECT_EQ(kStockDefaultSystemSentence.size(), 68u);
  EXPECT_NE(kStockChatTemplate.find(kStockDefaultSystemSentence), std::string_view::npos);
  // A fixed digest of "abc" checks sha256_hex itself, so the pinned template digest above rests on
  // a checked hash.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(StockTemplate, RenderingAddsTheDefaultSystemSentenceOnlyForTheStockTemplate) {
  // The expected rendering when the default system turn is put in front of the single user message
  // "Hi".
  const std::string with_system =
      "<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.<|im_end|>\n"
      "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n";
  const std::string user_only = "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n";
  const std::string refused = "unqualified Qwen default-system template variant";
  const std::string stock(kStockChatTemplate);
  std::string sentence_broken = stock;  // the sentence appears twice; one byte changed in each
  // The loop never advances `at` itself. Changing the '.' at offset 13 to '!' removes the match,
  // so the next find moves past it, and each occurrence gets exactly one byte changed.
  for (std::size_t at = 0; (at = sentence_broken.find("Alibaba Cloud.", at)) != std::string::npos;) {
    sentence_broken[at + 13] = '!';
  }
  std::string last_byte_changed = stock;
  last_byte_changed.back() = ' ';
  struct Case {
    const char* name;
    std::string tmpl;
    std::string rendered;
    std::string error;
  };
  const std::vector<Case> cases{
      {"stock", stock, with_system, ""},
      {"single-brace llama.cpp copy", single_brace_qwen_template(), "", refused},
      {"one byte appended", stock + " ", "", refused},
      {"last byte changed", last_byte_changed, "", refused},
      {"sentence broken by one byte in each place", sentence_broken, user_only, ""},
      {"plain ChatML", "{% for message in messages %}<|im_start|>{{ message.role }}{% endfor %}", user_only, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(render_stock_chat_template(c.tmpl, "Hi"), c.rendered);
    } else {
      EXPECT_EQ(error_of([&] { render_stock_chat_template(c.tmpl, "Hi"); }), c.error);
    }
  }
  const std::string chatml = "{% for message in messages %}<|im_start|>{{ message.role }}{% endfor %}";
  // Text in no recognized format is refused with a message of its own.
  EXPECT_EQ(error_of([&] { render_stock_chat_template("no known format here", "Hi"); }),
            "embedded chat template rendering is unsupported or unbounded");
  // Empty content is outside the bound, just as content one byte over kMaxContentBytes is.
  EXPECT_EQ(error_of([&] { render_stock_chat_template(chatml, ""); }), "stock template input exceeds its bound");
  // The largest message renders whole.
  const std::string long_content(kMaxContentBytes, 'x');
  // Content of exactly kMaxContentBytes is rendered in full, with nothing cut.
  EXPECT_EQ(render_stock_chat_template(chatml, long_content),
            "<|im_start|>user\n" + long_content + "<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(error_of([&] { render_stock_chat_template(chatml, long_content + "x"); }),
            "stock template input exceeds its bound");
}

}  // namespace
}  // namespace vorlune::inference
