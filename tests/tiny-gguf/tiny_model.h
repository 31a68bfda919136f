// Test helper: makes models with the make-tiny-gguf tool in a private temporary folder.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/process/launcher.h"

namespace vorlune::testing {

// A temporary folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlune-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string tiny_gguf_tool() { return VORLUNE_MAKE_TINY_GGUF; }
inline std::string template_path(const std::string& name) { return std::string(VORLUNE_TEMPLATE_DIR) + "/" + name; }
// The stock chat template as Qwen2.5 GGUF files carry it, derived by the build.
inline std::string stock_template_path() { return VORLUNE_STOCK_TEMPLATE_FILE; }

// Runs make-tiny-gguf with "--output OUTPUT" and the given options; returns the paths it
// wrote (one, or one per split). Throws when the tool fails.
inline std::vector<std::string> make_tiny_model(const std::string& output,
                                                const std::vector<std::string>& options = {}) {
  platform::LaunchSpec spec;
  spec.program = tiny_gguf_tool();
  spec.arguments = {spec.program, "--output", output};
  spec.arguments.insert(spec.arguments.end(), options.begin(), options.end());
  spec.environment = platform::currentEnvironment();
  spec.streams = {platform::StreamSetup::inherit(), platform::StreamSetup::pipe(), platform::StreamSetup::inherit()};
  auto child = platform::posixLauncher().launch(spec);
  if (!child) throw std::runtime_error("make-tiny-gguf could not start");
  const auto listed = platform::readToEnd((*child)->output().get(), 1 << 20);
  const auto status = (*child)->wait();
  if (!listed || !status || status->shellCode() != 0) throw std::runtime_error("make-tiny-gguf failed");
  const std::string& text = listed.value();

  std::vector<std::string> paths;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) paths.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

// "1,2,3" for a --chain option.
inline std::string chain_option(const std::vector<int>& ids) {
  std::string text;
  for (int id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

}  // namespace vorlune::testing
