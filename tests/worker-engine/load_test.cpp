// INSPECT and LOAD through the built worker binary, with models made at test time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "worker_host.h"

namespace vorlune::testing {
namespace {

// One worker and a few models shared by the tests of a suite (models take a second each).
class WorkerLoad : public ::testing::Test {
 protected:
  // Builds the one model that every test in the suite loads, with seed 11 and the stock chat
  // template. make_tiny_model returns a list of paths (several for a split model), so [0] takes
  // the only file of a plain model.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    model_ =
        make_tiny_model(dir_->file("plain.gguf"), {"--seed", "11", "--chat-template-file", stock_template_path()})[0];
  }
  // Clears the pointer after deleting so the static never points at a freed TempDir between
  // suites.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Checks two things for each refusal: the reply's error code, and the exact line the worker
  // wrote to its stderr. The returned line lets a caller reuse the expected text.
  static std::string expect_operation_failed(Worker& worker, const Reply& reply, const std::string& text) {
    EXPECT_EQ(reply.error_code(), "operation_failed") << text;
    const std::string line = "worker operation failed: " + text + "\n";
    EXPECT_NE(worker.stderr_text().find(line), std::string::npos) << line;
    return line;
  }
  // Counts STATE frames and requires each to be the loading state. A count of 1 is only the loop's
  // own STATE, which the tests read as no reload. A count of 2 or more means the model file was
  // actually read.
  static std::size_t loading_states(const Reply& reply) {
    std::size_t n = 0;
    for (const auto& f : reply.frames) {
      if (f.kind == kind::kState) {
        EXPECT_EQ(f.payload, "{\"state\":\"loading\"}\n");
        ++n;
      }
    }
    return n;
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so it lives exactly as long as the
  // suite.
  static TempDir* dir_;
  // Path of the shared model. The tests assume it is never modified, so any test that needs a
  // changed file makes its own copy.
  static std::string model_;
};
TempDir* WorkerLoad::dir_ = nullptr;
std::string WorkerLoad::model_;

// Every capsule, valid or not, must be answered with an INSPECT_RESULT, not an error. Compatible
// capsules report the profile stock_gguf_v0 and all others invalid_capsule. Unknown top-level keys
// and extra gguf keys are accepted, and version 0.0 counts as 0, but the string "0" and false do
// not.
TEST_F(WorkerLoad, InspectTable) {
  const json good = {{"format", "vorlune-text-capsule"},
                     {"version", 0},
                     {"dialogue_profile", "stock-gguf-v0"},
                     {"gguf", {{"architecture", "llama"}}},
                     {"dialogue", {{"template_sha256", "anything"}}}};
  // Copies the valid capsule and changes one key, so each case differs from it in exactly one
  // place.
  auto with = [&](const std::string& key, const json& value) {
    json capsule = good;
    capsule[key] = value;
    return capsule;
  };
  auto without = [&](const std::string& key) {
    json capsule = good;
    capsule.erase(key);
    return capsule;
  };
  const std::vector<std::pair<json, bool>> cases{
      {good, true},
      {with("extra", json::array({1, 2})), true},
      {with("version", 0.0), true},
      {with("gguf", {{"architecture", ""}, {"more", 1}}), true},
      {with("version", 1), false},
      {with("version", "0"), false},
      {with("version", false), false},
      {with("format", "vorlune-text-capsule-v2"), false},
      {with("dialogue_profile", "stock-gguf-v1"), false},
      {with("gguf", {{"architecture", 7}}), false},
      {with("gguf", "llama"), false},
      {with("gguf", json::array({"architecture"})), false},
      {with("dialogue", {{"template", nullptr}}), false},
      {with("dialogue", {{"template_sha256", nullptr}}), false},
      {without("dialogue"), false},
      {without("version"), false},
      {json::object(), false},
      {"a capsule", false},
      {json::array({good}), false},
      {42, false},
      {nullptr, false},
  };
  // One worker answers every case, so a rejected capsule must leave it able to answer the next.
  Worker worker;
  for (const auto& [capsule, compatible] : cases) {
    const Reply reply = worker.command(kind::kInspect, json{{"capsule", capsule}});
    ASSERT_EQ(reply.last().kind, kind::kInspectResult) << capsule.dump();
    // The expected payload is compared as exact text, including key order and the trailing
    // newline.
    const std::string profile = compatible ? "stock_gguf_v0" : "invalid_capsule";
    EXPECT_EQ(reply.last().payload, std::string("{\"compatible\":") + (compatible ? "true" : "false") +
                                        ",\"details\":{\"profile\":\"" + profile + "\"}}\n")
        << capsule.dump();
  }
  // A request with no capsule field at all is a protocol fault, unlike a capsule of the wrong
  // shape.
  EXPECT_EQ(worker.command(kind::kInspect, json::object()).error_code(), "protocol_error");
}

// Every case must produce a STATE frame first and then fail with its own text. The output check
// depends on context as well as band: 512/512 on deliberate-long-v0 is refused, while 1024/512 is
// admitted. The rolling band is refused under auto-text-v0 and admitted under
// auto-text-rolling-v1.
TEST_F(WorkerLoad, EveryBadPlanIsRefusedWithItsText) {
  // Builds a five-field plan, with placement defaulting to cpu-v0 so most cases vary only the
  // numbers and band.
  auto plan = [](const std::string& profile, json context, json output, const std::string& band,
                 const std::string& placement = "cpu-v0") {
    return json{{"profile", profile},
                {"context_tokens", context},
                {"output_tokens", output},
                {"output_reserve_band", band},
                {"placement_profile", placement}};
  };
  // One added key gives the contract-mismatch text. Renaming profile to profiles instead gives the
  // missing-field text.
  json extra = cpu_plan();
  extra["x"] = 1;
  json swapped = cpu_plan();
  swapped.erase("profile");
  swapped["profiles"] = "auto-text-v0";
  const std::vector<std::pair<json, std::string>> cases{
      {plan("auto-text-v0", 512, 512, "deliberate-long-v0"), "planned output does not match its reserve band"},
      {plan("auto-text-v0", 768, 512, "deliberate-long-v0"), "planned context must be a power-of-two bucket"},
      {plan("auto-text-v0", 512.0, 64, "instant-short-v0"), "planned context must be an integer"},
      {plan("auto-text-v0", 16384, 64, "instant-short-v0"), "planned context is outside its bound"},
      {plan("auto-text-v0", 256, 64, "instant-short-v0"), "planned context is outside its bound"},
      {plan("auto-text-v0", -1024, 64, "instant-short-v0"), "planned context is outside its bound"},
      {plan("auto-text-v0", 1024, 0, "instant-short-v0"), "planned output is outside its bound"},
      {plan("auto-text-v0", 1024, "64", "instant-short-v0"), "planned output must be an integer"},
      {plan("auto-text-v0", 1024, 64, "interactive-medium-v0"), "planned output does not match its reserve band"},
      {plan("auto-text-v0", 1024, 64, "no-such-band"), "output reserve band is unsupported"},
      {plan("auto-text-v0", 1024, 64, ""), "planned output reserve band is outside its bound"},
      {plan("auto-text-v0", 1024, 64, std::string(129, 'b')), "planned output reserve band is outside its bound"},
      {plan("auto-text-v0", 1024, 64, "instant-short-v0", "metal-full-v0"), "planned Metal placement is unavailable"},
      {plan("auto-text-v0", 1024, 64, "instant-short-v0", "cuda-full-v0"), "planned CUDA placement is unsupported"},
      {plan("auto-text-v0", 1024, 64, "instant-short-v0", "tpu-v0"), "planned placement profile is unsupported"},
      {plan("auto-text-v0", 1024, 64, "instant-short-v0", std::string(129, 'p')),
       "planned placement profile is outside its bound"},
      {plan("auto-text-v0", 1024, 64, "instant-short-v0", ""), "planned placement profile is outside its bound"},
      {plan("auto-text-v1", 1024, 64, "instant-short-v0"), "automatic execution plan profile is unsupported"},
      {plan("auto-text-rolling-v1", 1024, 16384, "rolling-text-16k-v1"),
       "planned output does not match its reserve band"},
      {plan("auto-text-v0", 8192, 16384, "rolling-text-16k-v1"), "planned output does not match its reserve band"},
      {plan("auto-text-rolling-v1", 8192, 7168, "extended-text-7k-v1"),
       "planned output does not match its reserve band"},
      {extra, "automatic execution plan does not match its contract"},
      {swapped, "automatic execution plan is missing a field"},
  };
  Worker worker;
  // A plan fault is found after the loop's first STATE frame, hence the check on frames.front().
  for (const auto& [bad, text] : cases) {
    const Reply reply = worker.load({model_}, bad);
    EXPECT_EQ(reply.frames.front().kind, kind::kState);
    expect_operation_failed(worker, reply, text);
  }
  // A plan that is not an object is a protocol fault, answered before any STATE.
  const Reply not_object = worker.load({model_}, json::array());
  EXPECT_EQ(not_object.frames.size(), 1u);
  EXPECT_EQ(not_object.error_code(), "protocol_error");

  // The admitted edges load.
  for (const json& good : {plan("auto-text-v0", 1024, 512, "deliberate-long-v0"),
                           plan("auto-text-rolling-v1", 2048, 16384, "rolling-text-16k-v1"),
                           plan("auto-text-rolling-v1", 8192, 16384, "rolling-text-16k-v1"),
                           plan("auto-text-v0", 8192, 7168, "extended-text-7k-v1")}) {
    EXPECT_EQ(worker.load({model_}, good).last().kind, kind::kAck) << good.dump();
  }
}

// A relative path, a symlink, a directory, a missing file, a trailing slash, an overlong path and
// too many entries all give the same unsafe-path text.
TEST_F(WorkerLoad, BundlePathRules) {
  const std::string link = dir_->file("link.gguf");
  std::filesystem::create_symlink(model_, link);
  std::filesystem::create_directory(dir_->file("folder.gguf"));
  const std::string unsafe = "model bundle contains an unsafe path";

  Worker worker;
  // 65 copies of a valid path exceed the bundle's own count, even though each entry is fine.
  const std::vector<std::vector<std::string>> unsafe_bundles{
      std::vector<std::string>(65, model_),
      {"plain.gguf"},
      {link},
      {dir_->file("folder.gguf")},
      {dir_->file("missing.gguf")},
      {"/" + std::string(4095, 'a')},
      {model_ + "/"},
  };
  for (const auto& bundle : unsafe_bundles) expect_operation_failed(worker, worker.load(bundle, cpu_plan()), unsafe);

  // Framing limits of the list itself are the loop's: after the first STATE, a protocol fault.
  for (const json& files : {json(std::vector<std::string>(129, model_)), json::array(),
                            json::array({"/" + std::string(4096, 'a')}), json::array({7})}) {
    const Reply reply = worker.command(kind::kLoad, json{{"model_files", files}, {"plan", cpu_plan()}});
    EXPECT_EQ(reply.count(kind::kState), 1u);
    EXPECT_EQ(reply.error_code(), "protocol_error");
  }
  // 128 paths pass the loop and fail the bundle's own count.
  expect_operation_failed(worker, worker.load(std::vector<std::string>(128, model_), cpu_plan()), unsafe);
}

// A second load of the same file with a different admitted plan reuses the model. A different
// path, or the same path now naming a different file, is read again.
TEST_F(WorkerLoad, LoadReportsProgressAndReusesOnlyTheSameFiles) {
  Worker worker;
  const Reply first = worker.load({model_}, cpu_plan());
  ASSERT_EQ(first.last().kind, kind::kAck);
  EXPECT_EQ(first.last().payload, "{\"operation\":\"load\"}\n");
  const std::size_t states = loading_states(first);
  EXPECT_GE(states, 2u);
  EXPECT_LE(states, 22u);  // the loop's own STATE, then at most 21 progress steps

  // Same files, same placement, another admitted plan: nothing is reloaded.
  const Reply reused = worker.load({model_}, cpu_plan(4096, 512, "deliberate-long-v0"));
  ASSERT_EQ(reused.last().kind, kind::kAck);
  EXPECT_EQ(loading_states(reused), 1u);

  // The same path naming a new file must be read again.
  const std::string replacement = dir_->file("replacement.gguf");
  // The model is made with seed 12, so its file differs from the seed-11 model it will later
  // replace.
  make_tiny_model(replacement, {"--seed", "12", "--chat-template-file", stock_template_path()});
  const std::string copy = dir_->file("copy.gguf");
  // The copy holds the same bytes as model_ at a new path, and it is still loaded anew.
  std::filesystem::copy_file(model_, copy);
  const Reply copy_loaded = worker.load({copy}, cpu_plan());
  EXPECT_GE(loading_states(copy_loaded), 2u);
  EXPECT_EQ(loading_states(worker.load({copy}, cpu_plan())), 1u);
  // The rename puts a different file under the path already loaded, so the next load must notice
  // and read it.
  std::filesystem::rename(replacement, copy);
  const Reply reloaded = worker.load({copy}, cpu_plan());
  ASSERT_EQ(reloaded.last().kind, kind::kAck);
  EXPECT_GE(loading_states(reloaded), 2u);
  EXPECT_EQ(loading_states(worker.load({copy}, cpu_plan())), 1u);
}

// Three split parts load only when given in their own order and complete. A reordered or shortened
// list fails inside llama.cpp.
TEST_F(WorkerLoad, SplitModelsLoadInTheirOrderOnly) {
  const auto parts = make_tiny_model(dir_->file("split.gguf"), {"--splits", "3", "--seed", "5"});
  ASSERT_EQ(parts.size(), 3u);
  Worker worker;
  const Reply loaded = worker.load(parts, cpu_plan());
  EXPECT_EQ(loaded.last().kind, kind::kAck);
  EXPECT_GE(loading_states(loaded), 2u);
  expect_operation_failed(worker, worker.load({parts[1], parts[0], parts[2]}, cpu_plan()),
                          "llama.cpp could not load the GGUF model");
  expect_operation_failed(worker, worker.load({parts[0], parts[1]}, cpu_plan()),
                          "llama.cpp could not load the GGUF model");
}

// A library failure during load drops the model that was loaded before, so generation then reports
// that no model is loaded.
TEST_F(WorkerLoad, NanWeightsFailTheTensorCheckAndLeaveNoModel) {
  const std::string nan =
      make_tiny_model(dir_->file("nan.gguf"), {"--nan", "--chat-template-file", stock_template_path()})[0];
  Worker worker;
  ASSERT_EQ(worker.load({model_}, cpu_plan()).last().kind, kind::kAck);
  expect_operation_failed(worker, worker.load({nan}, cpu_plan()), "llama.cpp could not load the GGUF model");
  // The previous model went with the failed load.
  const Reply generated = worker.generate(envelope("Hi"), reproducible());
  EXPECT_EQ(generated.error_code(), "generation_failed");
  EXPECT_NE(worker.stderr_text().find("generation failed: no model is loaded\n"), std::string::npos);
}

// Plan and path faults are refused before the library is reached, so the earlier model still
// generates. UNLOAD then removes it.
TEST_F(WorkerLoad, PlanAndPathFaultsKeepTheLoadedModel) {
  Worker worker;
  ASSERT_EQ(worker.load({model_}, cpu_plan()).last().kind, kind::kAck);
  expect_operation_failed(worker, worker.load({model_}, cpu_plan(768)),
                          "planned context must be a power-of-two bucket");
  expect_operation_failed(worker, worker.load({"relative.gguf"}, cpu_plan()), "model bundle contains an unsafe path");
  EXPECT_EQ(worker.generate(envelope("Hi"), reproducible()).last().kind, kind::kFinished);

  // UNLOAD forgets it.
  EXPECT_EQ(worker.command_when_idle(kind::kUnload, json::object()).last().kind, kind::kAck);
  EXPECT_EQ(worker.generate(envelope("Hi"), reproducible()).error_code(), "generation_failed");
}

}  // namespace
}  // namespace vorlune::testing
