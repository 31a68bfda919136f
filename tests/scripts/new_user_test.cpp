// A new user's first steps with the dependency cache moved by VORLUNE_CACHE and a fresh home: the
// set-up script and the README's configure command must look for the llama.cpp build in the same
// place, so that configuring works right after set-up and a failure says where it looked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/unique_fd.h"
#include "platform/process/launcher.h"
#include "tests/support/files.h"
#include "tests/support/test_folder.h"

namespace vorlune::testing {
namespace {

namespace fs = std::filesystem;
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

const fs::path kSource = VORLUNE_SOURCE_DIR;
// The prefix this build tree was configured with, linked into the new user's cache so nothing is rebuilt.
const fs::path kBuiltPrefix = VORLUNE_BUILT_LLAMA_PREFIX;

struct Finished {
  int status = -1;     // the shell's view: 128 + the signal when one ended it
  std::string output;  // standard output and error, interleaved as written
};

// CMake wraps its messages: runs of blanks and line breaks become one space.
std::string collapsedBlanks(const std::string& text) {
  std::string collapsed;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (!blank)
      collapsed += c;
    else if (!collapsed.empty() && collapsed.back() != ' ')
      collapsed += ' ';
  }
  return collapsed;
}

class NewUser : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(fakes());
    // What set-up must not reach for when everything is in place: a call fails loudly.
    for (const char* name : {"apt-get", "sudo", "npm"}) {
      writeFile(fakes() / name, "#!/bin/sh\necho \"$0 must not run here\" >&2\nexit 97\n");
      fs::permissions(fakes() / name, fs::perms::owner_all);
    }
  }

  fs::path home() const { return folder_.path() / "home"; }
  fs::path cache() const { return folder_.path() / "elsewhere" / "cache"; }
  fs::path fakes() const { return folder_.path() / "fakes"; }

  Finished run(const std::vector<std::string>& argv, const EnvironmentChanges& extra = {}) const {
    EnvironmentChanges changes{{"HOME", home().string()},
                               {"VORLUNE_CACHE", cache().string()},
                               {"VORLUNE_LLAMA_PREFIX", std::nullopt},
                               {"PATH", fakes().string() + ":" + ::getenv("PATH")}};
    changes.insert(changes.end(), extra.begin(), extra.end());
    const fs::path capture = folder_.path() / "output";
    platform::UniqueFd out(::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::LaunchSpec spec;
    spec.program = argv.front();
    spec.arguments = argv;
    spec.environment = platform::currentEnvironment(changes);
    spec.streams = {platform::StreamSetup::null(), platform::StreamSetup::descriptor(out.get()),
                    platform::StreamSetup::descriptor(out.get())};
    auto child = platform::posixLauncher().launch(spec);
    if (!child) {
      ADD_FAILURE() << "cannot start " << argv.front();
      return {};
    }
    auto status = child.value()->wait();
    return {status ? status.value().shellCode() : -1, readFile(capture)};
  }

  // Where the one answer names the prefix for this user.
  fs::path namedPrefix() const {
    Finished named = run({"/bin/bash", (kSource / "scripts/llama-prefix").string()});
    EXPECT_EQ(named.status, 0) << named.output;
    std::string path = named.output;
    if (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
  }

  // A prefix made of links to the built one: all that configuring and set-up's check look at.
  void linkBuiltPrefix(const fs::path& where) const {
    fs::create_directories(where);
    for (const auto& entry : fs::directory_iterator(kBuiltPrefix))
      fs::create_symlink(entry.path(), where / entry.path().filename());
  }

  // The README's configure command, into a fresh build tree.
  Finished configure(const std::string& tree, const std::vector<std::string>& options,
                     const EnvironmentChanges& extra) const {
    std::vector<std::string> argv{
        VORLUNE_CMAKE, "-S", kSource.string(), "-B", (folder_.path() / tree).string(), "-G", VORLUNE_CMAKE_GENERATOR};
    argv.insert(argv.end(), options.begin(), options.end());
    return run(argv, extra);
  }

 private:
  TestFolder folder_;
};

TEST_F(NewUser, ConfigureFindsThePrefixWhereTheMovedCacheHoldsIt) {
  const fs::path prefix = namedPrefix();
  ASSERT_EQ(prefix.string().rfind((cache() / "deps").string() + "/", 0), 0u)
      << "the prefix is not inside VORLUNE_CACHE: " << prefix;
  const std::string notFound = "llama.cpp build not found at '" + prefix.string() + "': run scripts/setup";

  struct Row {
    const char* name;
    bool prefixInCache;
    std::vector<std::string> options;
    EnvironmentChanges environment;
    bool configures;
  };
  const Row rows[] = {
      {"control: the prefix in the moved cache", true, {}, {}, true},
      {"no prefix: the failure names where it looked", false, {}, {}, false},
      {"an explicit -DVORLUNE_LLAMA_PREFIX wins", false, {"-DVORLUNE_LLAMA_PREFIX=" + kBuiltPrefix.string()}, {}, true},
      {"VORLUNE_LLAMA_PREFIX in the environment wins",
       false,
       {},
       {{"VORLUNE_LLAMA_PREFIX", kBuiltPrefix.string()}},
       true},
  };
  int tree = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(prefix);
    if (row.prefixInCache) linkBuiltPrefix(prefix);
    Finished configured = configure("build-" + std::to_string(tree++), row.options, row.environment);
    if (row.configures) {
      EXPECT_EQ(configured.status, 0) << configured.output;
      EXPECT_NE(configured.output.find("Build files have been written"), std::string::npos) << configured.output;
    } else {
      EXPECT_NE(configured.status, 0) << configured.output;
      EXPECT_NE(collapsedBlanks(configured.output).find(notFound), std::string::npos) << configured.output;
    }
  }
}

TEST_F(NewUser, SetupReusesThePrefixConfigureLooksFor) {
  const fs::path prefix = namedPrefix();
  linkBuiltPrefix(prefix);
  Finished setup = run({(kSource / "scripts/setup").string()});
  EXPECT_EQ(setup.status, 0) << setup.output;
  EXPECT_NE(setup.output.find("setup: reusing cached llama.cpp build at " + prefix.string() + "\n"), std::string::npos)
      << setup.output;
  EXPECT_EQ(setup.output.find("building llama.cpp"), std::string::npos) << setup.output;
  EXPECT_EQ(setup.output.find("must not run here"), std::string::npos) << setup.output;
  // A rebuild would have replaced the linked prefix with a folder of its own.
  EXPECT_TRUE(fs::is_symlink(prefix / ".complete"));
}

}  // namespace
}  // namespace vorlune::testing
