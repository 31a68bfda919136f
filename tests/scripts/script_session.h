#pragma once
// Runs the scripts and the top-level configure as a new user would: a fresh home, a dependency cache
// moved with VORLUNE_CACHE, stand-ins first on PATH, and each run's output captured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/unique_fd.h"
#include "platform/process/launcher.h"
#include "tests/support/files.h"
#include "tests/support/test_folder.h"

namespace vorlune::testing {

namespace fs = std::filesystem;
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline const fs::path kSource = VORLUNE_SOURCE_DIR;
// The prefix this build tree was configured with, linked into the new user's cache so nothing is rebuilt.
inline const fs::path kBuiltPrefix = VORLUNE_BUILT_LLAMA_PREFIX;

struct Finished {
  int status = -1;     // the shell's view: 128 + the signal when one ended it
  std::string output;  // standard output and error, interleaved as written
};

// CMake wraps its messages: runs of blanks and line breaks become one space.
inline std::string collapsedBlanks(const std::string& text) {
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

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One entry of a build tree's CMakeCache.txt.
inline std::string cacheEntry(const fs::path& tree, const std::string& key) {
  std::ifstream in(tree / "CMakeCache.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(line.find('=') + 1);
  }
  return "<no " + key + ">";
}

class NewUser : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(fakes());
    // What set-up must not reach for when everything is in place: a call fails loudly.
    for (const char* name : {"apt-get", "sudo", "npm"}) useStandIn(name, kMustNotRun);
  }

  // A program of that name first on PATH, running `script`; readable by any account the test runs
  // a script as.
  void useStandIn(const std::string& name, const std::string& script) const {
    writeFile(fakes() / name, script);
    fs::permissions(fakes() / name, fs::perms(0755));
  }
  static constexpr const char* kMustNotRun = "#!/bin/sh\necho \"$0 must not run here\" >&2\nexit 97\n";

  fs::path home() const { return folder_.path() / "home"; }
  fs::path cache() const { return folder_.path() / "elsewhere" / "cache"; }
  fs::path fakes() const { return folder_.path() / "fakes"; }

  // A started script, its standard output and error going to a file of their own.
  struct Running {
    std::unique_ptr<platform::Child> child;
    fs::path capture;
  };

  // In a session of its own, the script and all it starts form one process group, which a test can
  // end at once as a closed terminal ends them.
  Running start(const std::vector<std::string>& argv, const EnvironmentChanges& extra = {},
                const std::string& captureName = "output", const fs::path& workingDirectory = {},
                bool ownSession = false) const {
    EnvironmentChanges changes{{"HOME", home().string()},
                               {"VORLUNE_CACHE", cache().string()},
                               {"VORLUNE_LLAMA_PREFIX", std::nullopt},
                               {"PATH", fakes().string() + ":" + ::getenv("PATH")}};
    changes.insert(changes.end(), extra.begin(), extra.end());
    const fs::path capture = folder_.path() / captureName;
    platform::UniqueFd out(::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::LaunchSpec spec;
    spec.program = argv.front();
    spec.arguments = argv;
    spec.environment = platform::currentEnvironment(changes);
    spec.workingDirectory = workingDirectory.string();
    spec.newSession = ownSession;
    spec.streams = {platform::StreamSetup::null(), platform::StreamSetup::descriptor(out.get()),
                    platform::StreamSetup::descriptor(out.get())};
    auto child = platform::posixLauncher().launch(spec);
    if (!child) {
      ADD_FAILURE() << "cannot start " << argv.front();
      return {nullptr, capture};
    }
    return {std::move(child.value()), capture};
  }

  // Waits, a tenth of a second at a time, until `done` says so or the deadline passes (generous:
  // the machine may be busy). Callers make `done` true as soon as the outcome is known, good or bad.
  static bool waitFor(const std::function<bool()>& done, int seconds = 600) {
    for (int tries = 0; tries < seconds * 10 && !done(); ++tries) ::usleep(100'000);
    return done();
  }
  // A started script says within this long that it waits, or it does not wait at all. A script
  // that waits says so after its first steps (set-up's checks, on a busy machine): the limit is
  // reached only when it never says so, so it is generous.
  static constexpr int kSaysItWaits = 600;

  static bool hasEnded(Running& running) {
    if (!running.child) return true;
    auto ended = running.child->poll();
    return !ended || ended.value().has_value();
  }

  static Finished finish(Running& running) {
    if (!running.child) return {};
    auto status = running.child->wait();
    return {status ? status.value().shellCode() : -1, readFile(running.capture)};
  }

  Finished run(const std::vector<std::string>& argv, const EnvironmentChanges& extra = {},
               const fs::path& workingDirectory = {}) const {
    Running running = start(argv, extra, "output", workingDirectory);
    return finish(running);
  }

  // The start of a command run in a mount namespace of its own, where it may mount a folder; empty
  // when this account may not make one (an account other than root makes it in a user namespace,
  // where the system allows one).
  std::vector<std::string> inOwnMountNamespace() const {
    if (::geteuid() == 0) return {"/usr/bin/unshare", "--mount", "--propagation", "private"};
    const std::vector<std::string> unshare{"/usr/bin/unshare", "--map-root-user", "--mount", "--propagation", "private"};
    std::vector<std::string> probe = unshare;
    probe.push_back("/bin/true");
    return run(probe).status == 0 ? unshare : std::vector<std::string>{};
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

  // The README's configure command, into a fresh build tree or again into one that exists.
  Finished configure(const std::string& tree, const std::vector<std::string>& options, const EnvironmentChanges& extra,
                     const fs::path& source = kSource, const fs::path& workingDirectory = {}) const {
    std::vector<std::string> argv{
        VORLUNE_CMAKE, "-S", source.string(), "-B", (folder_.path() / tree).string(), "-G", VORLUNE_CMAKE_GENERATOR};
    if (fs::exists(folder_.path() / tree / "CMakeCache.txt")) argv.resize(5);
    argv.insert(argv.end(), options.begin(), options.end());
    return run(argv, extra, workingDirectory);
  }

  // A clone made of links to this one, with a copy of scripts/ of its own, as a pull would change
  // it, and none of this one's build trees. With Programs::LeftOut it lacks the folders that the
  // top-level CMakeLists.txt adds only when they hold a CMakeLists.txt (all but common/): configuring
  // it runs the whole top-level file, which alone finds and keeps the llama.cpp build, in a fraction
  // of the time the whole tree takes.
  enum class Programs { Linked, LeftOut };
  fs::path linkedClone(const std::string& name, Programs programs = Programs::Linked) const {
    const fs::path clone = folder_.path() / name;
    fs::create_directories(clone);
    for (const auto& entry : fs::directory_iterator(kSource)) {
      const fs::path& from = entry.path();
      if (from.filename().string().starts_with("build")) continue;
      if (programs == Programs::LeftOut && from.filename() != "common" && fs::exists(from / "CMakeLists.txt")) continue;
      if (from.filename() == "scripts")
        fs::copy(from, clone / "scripts", fs::copy_options::recursive);
      else
        fs::create_symlink(from, clone / from.filename());
    }
    return clone;
  }

  // Runs CALL, a shell command, after sourcing the scripts' build-tree.bash; ARGUMENTS are its $1...
  Finished withBuildTree(const std::string& call, const std::vector<std::string>& arguments = {},
                         const EnvironmentChanges& extra = {}) const {
    std::vector<std::string> argv{"/bin/bash", "-c", ". \"$0/scripts/build-tree.bash\" && " + call, kSource.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, extra);
  }

  fs::path path() const { return folder_.path(); }

 private:
  TestFolder folder_;
};

// A folder of the test's own that every folder from "/" closes to others, as a good home needs:
// below this build's private work folder, since the test folders lie below /tmp (mode 1777).
class ClosedFolder {
 public:
  ClosedFolder() {
    fs::create_directories(VORLUNE_PRIVATE_TEST_WORK);
    std::string pattern = std::string(VORLUNE_PRIVATE_TEST_WORK) + "/home-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp in " << VORLUNE_PRIVATE_TEST_WORK;
    path_ = pattern;
  }
  ~ClosedFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace vorlune::testing
