// Unit tests of the engine's pure rules: UTF-8 cutting, the context policy, the memory
// estimate, bundle admission and the stock template. Plans are tested through the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tiny_model.h"
#include "worker/engine/context_policy.h"
#include "worker/engine/headroom.h"
#include "worker/engine/prompt.h"
#include "worker/engine/retained_model_paths.h"
#include "worker/engine/utf8_stream.h"

namespace vorlune::inference {
namespace {

using vorlune::testing::TempDir;

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- UTF-8 ----

TEST(Utf8Stream, EmitsCompletePrefixAndHoldsOnlyTheUnfinishedCharacter) {
  Utf8Stream stream;
  EXPECT_EQ(stream.push("ab"), "ab");
  EXPECT_EQ(stream.push("\xC3"), "");  // first byte of "é"
  EXPECT_EQ(stream.pending(), "\xC3");
  EXPECT_EQ(stream.push("\xA9"), "\xC3\xA9");
  EXPECT_FALSE(stream.has_pending());

  // A long piece of whole Cyrillic letters ending in half of one: the whole letters go out.
  const std::string letters = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5";  // "приве"
  EXPECT_EQ(stream.push(letters + "\xD1"), letters);
  EXPECT_EQ(stream.push("\x82!"), "\xD1\x82!");

  // Japanese: 3-byte characters cut after one and after two bytes.
  EXPECT_EQ(stream.push("\xE3\x81\x93\xE3"), "\xE3\x81\x93");
  EXPECT_EQ(stream.push("\x82"), "");
  EXPECT_EQ(stream.pending().size(), 2u);
  EXPECT_EQ(stream.push("\x93"), "\xE3\x82\x93");
  // A 4-byte character held for three bytes.
  EXPECT_EQ(stream.push("\xF0\x9F\x98"), "");
  EXPECT_EQ(stream.push("\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(stream.push(std::string(1, '\0')), std::string(1, '\0'));
}

TEST(Utf8Stream, RefusesBytesThatCanNeverBecomeValid) {
  const std::vector<std::string> invalid{
      "\x80",              // continuation where a character starts
      "\xC0",              // always overlong
      "\xC1\xBF",          //
      "\xF5",              // above U+10FFFF
      "\xFF",              //
      "\xE0\x80",          // overlong three-byte form, seen at its second byte
      "\xED\xA0",          // surrogate
      "\xF0\x80",          // overlong four-byte form
      "\xF4\x90",          // above U+10FFFF
      "\xC3\x41",          // lead without continuation
      "ok \xE3\x81\x41",   // broken in the middle of a long piece
  };
  for (const auto& bytes : invalid) {
    Utf8Stream stream;
    EXPECT_EQ(error_of([&] { stream.push(bytes); }), "model emitted invalid UTF-8") << ::testing::PrintToString(bytes);
  }
  // Split over two pieces the second byte is judged when it arrives.
  Utf8Stream stream;
  EXPECT_EQ(stream.push("\xE0"), "");
  EXPECT_EQ(error_of([&] { stream.push("\x9F"); }), "model emitted invalid UTF-8");
}

TEST(Utf8Stream, ValidityOfWholeTexts) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("\xF4\x8F\xBF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xBF\xBF"));
}

// ---- context policy ----

TEST(ContextPolicy, PlainPlansTakeTheSmallestBucket) {
  EXPECT_EQ(context_size_for(false, 4096, 512, 32768, 1500), 2048u);  // need 2012
  EXPECT_EQ(error_of([] { context_size_for(false, 4096, 512, 32768, 3700); }),
            "prompt does not fit the CPU bootstrap context policy");  // need 4212
  EXPECT_EQ(context_size_for(false, 1024, 64, 32768, 1), 512u);
  EXPECT_EQ(context_size_for(false, 1024, 64, 32768, 448), 512u);
  EXPECT_EQ(context_size_for(false, 1024, 64, 32768, 449), 1024u);
  // The training context caps the plan.
  EXPECT_EQ(error_of([] { context_size_for(false, 4096, 512, 1000, 100); }),
            "prompt does not fit the CPU bootstrap context policy");
  EXPECT_EQ(context_size_for(false, 8192, 7168, 8192, 1024), 8192u);
  EXPECT_THROW(context_size_for(false, 8192, 7168, 8192, 1025), std::runtime_error);
}

TEST(ContextPolicy, RollingWindows) {
  EXPECT_EQ(context_size_for(true, 2048, 16384, 32768, 1792), 2048u);
  EXPECT_EQ(error_of([] { context_size_for(true, 2048, 16384, 32768, 1793); }),
            "rolling context is outside its admitted window");
  EXPECT_EQ(context_size_for(true, 8192, 16384, 4096, 100), 4096u);  // capped by training
  EXPECT_THROW(context_size_for(true, 4096, 16384, 3000, 100), std::runtime_error);
}

// ---- memory test ----

TEST(Headroom, EstimateAndDeviceRules) {
  constexpr std::uint64_t GiB = 1ull << 30;
  const DeviceMemory six_free{GGML_BACKEND_DEVICE_TYPE_GPU, 6 * GiB, 8 * GiB};
  EXPECT_TRUE(device_has_headroom(six_free, 3 * GiB));             // 3 + 0.75 + 2
  EXPECT_FALSE(device_has_headroom(six_free, 3 * GiB + GiB / 2));  // 3.5 + 0.75 + 2
  EXPECT_EQ(required_accelerator_bytes(0), 805306368ull + 2 * GiB);
  EXPECT_EQ(required_accelerator_bytes(10 * GiB), 10 * GiB + GiB + 2 * GiB);  // a tenth beats 768 MiB
  EXPECT_FALSE(device_has_headroom(std::nullopt, 0));
  EXPECT_FALSE(device_has_headroom(DeviceMemory{GGML_BACKEND_DEVICE_TYPE_CPU, 64 * GiB, 64 * GiB}, 0));
  EXPECT_TRUE(device_has_headroom(DeviceMemory{GGML_BACKEND_DEVICE_TYPE_IGPU, 64 * GiB, 64 * GiB}, 0));
  EXPECT_FALSE(device_has_headroom(DeviceMemory{GGML_BACKEND_DEVICE_TYPE_GPU, 64 * GiB, 32 * GiB}, 0));
  EXPECT_EQ(error_of([] { required_accelerator_bytes(UINT64_MAX - GiB); }), "accelerator memory estimate overflowed");
}

TEST(Headroom, SparseFilesCountByTheirSize) {
  TempDir dir;
  std::vector<std::string> paths;
  for (const char* name : {"a.gguf", "b.gguf"}) {
    paths.push_back(dir.file(name));
    std::ofstream(paths.back()).close();
    ASSERT_EQ(truncate(paths.back().c_str(), 3ll << 30), 0);  // 3 GiB, no blocks
  }
  const RetainedModelPaths bundle(paths);
  EXPECT_EQ(bundle.total_bytes(), 6ull << 30);
  // Only the Metal placement is measured; the CPU placement passes without a device.
  EXPECT_TRUE(accelerator_has_headroom(nullptr, bundle, 4096, "cpu-v0"));
  EXPECT_FALSE(accelerator_has_headroom(nullptr, bundle, 4096, "metal-full-v0"));
}

// ---- bundle ----

TEST(RetainedModelPaths, AdmitsOnlyAbsoluteRegularFiles) {
  TempDir dir;
  const std::string file = dir.file("m.gguf");
  std::ofstream(file) << "x";
  std::filesystem::create_symlink(file, dir.file("link.gguf"));
  std::filesystem::create_directory(dir.file("folder"));

  EXPECT_NO_THROW(RetainedModelPaths({file}));
  EXPECT_NO_THROW(RetainedModelPaths(std::vector<std::string>(64, file)));
  const std::string unsafe = "model bundle contains an unsafe path";
  EXPECT_EQ(error_of([&] { RetainedModelPaths(std::vector<std::string>(65, file)); }), unsafe);
  EXPECT_EQ(error_of([&] { RetainedModelPaths(std::vector<std::string>{}); }), unsafe);
  for (const std::string& path : {std::string("m.gguf"), dir.file("link.gguf"), dir.file("folder"),
                                  dir.file("missing.gguf"), file + "/x", std::string("/") + std::string(4096, 'a'),
                                  std::string("/dev/null")}) {
    EXPECT_EQ(error_of([&] { RetainedModelPaths({path}); }), unsafe) << path.substr(0, 80);
  }
}

TEST(RetainedModelPaths, SameFilesMeansSameIdentity) {
  TempDir dir;
  const std::string a = dir.file("a.gguf");
  std::ofstream(a) << "one";
  const RetainedModelPaths first({a});
  EXPECT_TRUE(first.same_files_as(RetainedModelPaths({a})));

  // Replaced by rename: a new inode under the old name.
  std::ofstream(dir.file("new.gguf")) << "one";
  std::filesystem::rename(dir.file("new.gguf"), a);
  EXPECT_FALSE(first.same_files_as(RetainedModelPaths({a})));

  // Rewritten in place with another size.
  const RetainedModelPaths second({a});
  std::ofstream(a, std::ios::app) << "two";
  EXPECT_FALSE(second.same_files_as(RetainedModelPaths({a})));
}

// ---- template ----

TEST(StockTemplate, IsThePublishedQwenTemplate) {
  std::ifstream in(vorlune::testing::template_path("Qwen-Qwen2.5-7B-Instruct.jinja"), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), std::string(kStockChatTemplate));
  EXPECT_EQ(kStockDefaultSystemSentence.size(), 68u);
  EXPECT_NE(kStockChatTemplate.find(kStockDefaultSystemSentence), std::string_view::npos);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(StockTemplate, RenderingAddsTheDefaultSystemSentenceOnlyForTheStockTemplate) {
  EXPECT_EQ(render_stock_chat_template(kStockChatTemplate, "Hi"),
            "<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.<|im_end|>\n"
            "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
  const std::string chatml = "{% for message in messages %}<|im_start|>{{ message.role }}{% endfor %}";
  EXPECT_EQ(render_stock_chat_template(chatml, "Hi"), "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
  std::string variant(kStockChatTemplate);
  variant += " ";
  EXPECT_EQ(error_of([&] { render_stock_chat_template(variant, "Hi"); }),
            "unqualified Qwen default-system template variant");
  EXPECT_EQ(error_of([&] { render_stock_chat_template("no known format here", "Hi"); }),
            "embedded chat template rendering is unsupported or unbounded");
  EXPECT_EQ(error_of([&] { render_stock_chat_template(chatml, ""); }), "stock template input exceeds its bound");
  // The largest message renders whole.
  const std::string long_content(kMaxContentBytes, 'x');
  EXPECT_EQ(render_stock_chat_template(chatml, long_content),
            "<|im_start|>user\n" + long_content + "<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(error_of([&] { render_stock_chat_template(chatml, long_content + "x"); }),
            "stock template input exceeds its bound");
}

}  // namespace
}  // namespace vorlune::inference
