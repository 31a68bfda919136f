// A new user's first steps with the dependency cache moved by VORLUNE_CACHE and a fresh home: the
// set-up script and the README's configure command must look for the llama.cpp build in the same
// place, so that configuring works right after set-up and a failure says where it looked. A tree
// then keeps that build across configures, set-up shows a failing step's log on the terminal, and
// the scripts' own configure keeps a tree's generator.
#include "tests/scripts/script_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/other_user.h"
#include "tests/support/test_folder.h"
#include "tests/support/tree_snapshot.h"

namespace vorlune::testing {
namespace {

// The tests below copy the source and the llama.cpp build as folders of links; removing such a
// copy must remove its own folders, even one closed to writes, and leave the folders the links name
// as they were (they once came back mode 0700, which locked other users out of the clone and its
// build trees). Root may remove a file from a folder closed to writes anyway, so where the suite
// runs as root a forked child does it all as a user of its own, for whom the closed folder holds.
TEST(TestFolderRemoval, LeavesTheFoldersItsLinksNameAsTheyWere) {
  struct Row {
    const char* name;
    fs::perms mode;
  };
  const Row rows[] = {
      {"a folder open to everyone", fs::perms(0755)},
      {"a folder closed to its owner's writes", fs::perms(0555)},
  };
  enum Outcome { kAsExpected, kCannotBecomeUser, kCopyLeft, kTargetModeChanged };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      constexpr uid_t kUnprivileged = 61739;  // in no user database: a user of this test's own
      if (::geteuid() == 0 && !becomeUser(kUnprivileged)) ::_exit(kCannotBecomeUser);
      TestFolder elsewhere;
      const fs::path target = elsewhere.path() / "target";
      fs::create_directory(target);
      fs::permissions(target, row.mode);
      fs::path removed;
      {
        TestFolder copy;
        removed = copy.path();
        fs::create_directory_symlink(target, copy.path() / "link");
        fs::create_directory(copy.path() / "own");
        writeFile(copy.path() / "own" / "file", "kept by nobody");
        fs::permissions(copy.path() / "own", fs::perms(0500));
      }
      if (fs::exists(removed)) ::_exit(kCopyLeft);
      if (fs::status(target).permissions() != row.mode) ::_exit(kTargetModeChanged);
      ::_exit(kAsExpected);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), kCannotBecomeUser) << "the child could not become an unprivileged user";
    EXPECT_NE(WEXITSTATUS(status), kCopyLeft) << "the test folder was left on disk";
    EXPECT_NE(WEXITSTATUS(status), kTargetModeChanged) << "the mode of a folder a link names changed";
    EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
  }
}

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

// The pinned version in a clone's scripts/llama-prefix changed, as a pull would change it.
void changePin(const fs::path& clone) {
  const fs::path script = clone / "scripts/llama-prefix";
  std::string text = readFile(script);
  const size_t at = text.find("\nPREFIX_LAYOUT=");
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(text.find('\n', at + 1), "999");
  writeFile(script, text);
}

// A build tree configured first with VORLUNE_CACHE set, then again as a row says. The top-level
// CMakeLists.txt alone finds and keeps the build, so the trees are of clones without the programs.
class KeptBuild : public NewUser {
 protected:
  enum class Build { InMovedCache, InHomesCache, Given, NewlyPinned };
  struct Configure {
    EnvironmentChanges environment = {};  // over HOME and VORLUNE_CACHE, the moved cache
    std::vector<std::string> options = {};
    bool pinChangesFirst = false;
  };
  struct Row {
    const char* name;
    bool homesCacheHoldsABuild;
    std::vector<Configure> again;
    Build expected;
  };

  void SetUp() override {
    NewUser::SetUp();
    linkBuiltPrefix(given());
  }
  fs::path given() const { return path() / "given-build"; }
  std::string giveIt() const { return "-DVORLUNE_LLAMA_PREFIX=" + given().string(); }
  const EnvironmentChanges noCache{{"VORLUNE_CACHE", std::nullopt}};

  void check(const Row& row) {
    SCOPED_TRACE(row.name);
    const std::string name = "kept-" + std::to_string(trees_++);
    const fs::path clone = linkedClone(name + "-source", Programs::LeftOut);
    const fs::path inMovedCache = namedPrefix();
    const fs::path inHomesCache = home() / ".cache/vorlune/deps" / inMovedCache.filename();
    fs::remove_all(cache());
    fs::remove_all(home() / ".cache");
    linkBuiltPrefix(inMovedCache);
    if (row.homesCacheHoldsABuild) linkBuiltPrefix(inHomesCache);

    Finished first = configure(name, {}, {}, clone);
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_TRUE(contains(first.output, "llama.cpp build: " + inMovedCache.string())) << first.output;
    fs::path newlyPinned;
    Finished last;
    for (const Configure& again : row.again) {
      if (again.pinChangesFirst) {
        changePin(clone);
        Finished named = run({"/bin/bash", (clone / "scripts/llama-prefix").string()});
        newlyPinned = named.output.substr(0, named.output.find('\n'));
        ASSERT_NE(newlyPinned, inMovedCache);
        linkBuiltPrefix(newlyPinned);
        linkBuiltPrefix(home() / ".cache/vorlune/deps" / newlyPinned.filename());
      }
      last = configure(name, again.options, again.environment, clone);
    }
    const fs::path expected = row.expected == Build::InMovedCache   ? inMovedCache
                              : row.expected == Build::InHomesCache ? inHomesCache
                              : row.expected == Build::Given        ? given()
                                                                    : newlyPinned;
    EXPECT_EQ(last.status, 0) << last.output;
    EXPECT_TRUE(contains(last.output, "llama.cpp build: " + expected.string() + " (")) << last.output;
    EXPECT_EQ(cacheEntry(path() / name, "VORLUNE_LLAMA_PREFIX_KEPT"), expected.string());
  }

 private:
  int trees_ = 0;
};

TEST_F(KeptBuild, ATreeKeepsItsLlamaBuildWhateverTheShellSays) {
  const Row rows[] = {
      {"control: configured again with the same VORLUNE_CACHE", true, {Configure{}}, Build::InMovedCache},
      {"configured again without VORLUNE_CACHE, as cmake --build does from another shell",
       false,
       {Configure{.environment = noCache}},
       Build::InMovedCache},
      {"without VORLUNE_CACHE while the home's cache holds another build",
       true,
       {Configure{.environment = noCache}},
       Build::InMovedCache},
      {"VORLUNE_LLAMA_PREFIX set later is not followed either",
       true,
       {Configure{.environment = {{"VORLUNE_LLAMA_PREFIX", given().string()}}}},
       Build::InMovedCache},
  };
  for (const Row& row : rows) check(row);
}

TEST_F(KeptBuild, ATreeFollowsAChangedPinOrAnExplicitBuild) {
  const Row rows[] = {
      {"control: an explicit -DVORLUNE_LLAMA_PREFIX wins and is kept",
       true,
       {Configure{.environment = noCache, .options = {giveIt()}}, Configure{}},
       Build::Given},
      {"a changed pin is looked for in the tree's cache",
       true,
       {Configure{.environment = noCache, .pinChangesFirst = true}},
       Build::NewlyPinned},
      {"an explicit build is kept when the pin changes",
       false,
       {Configure{.options = {giveIt()}}, Configure{.environment = noCache, .pinChangesFirst = true}},
       Build::Given},
      {"an explicit build that is the one the tree found is kept when the pin changes",
       false,
       {Configure{.options = {"-DVORLUNE_LLAMA_PREFIX=" + namedPrefix().string()}},
        Configure{.environment = noCache, .pinChangesFirst = true}},
       Build::InMovedCache},
      {"an empty -DVORLUNE_LLAMA_PREFIX looks where scripts/llama-prefix says now",
       true,
       {Configure{.environment = noCache, .options = {"-DVORLUNE_LLAMA_PREFIX="}}},
       Build::InHomesCache},
  };
  for (const Row& row : rows) check(row);
}

// However a given build is spelt, on the command line (typed or not) or in the environment, the
// tree takes one absolute folder on its first configure, a relative one from the current folder.
TEST_F(KeptBuild, AnySpellingOfAGivenBuildNamesOneFolder) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    EnvironmentChanges environment;
    const char* origin;
  };
  const std::string givenOrigin = "(given with -DVORLUNE_LLAMA_PREFIX)";
  const std::string foundOrigin = "(where scripts/llama-prefix says)";
  const Row rows[] = {
      {"control: absolute", {giveIt()}, {}, givenOrigin.c_str()},
      {"relative", {"-DVORLUNE_LLAMA_PREFIX=given-build"}, {}, givenOrigin.c_str()},
      {"relative, typed", {"-DVORLUNE_LLAMA_PREFIX:PATH=given-build"}, {}, givenOrigin.c_str()},
      {"with a trailing slash", {giveIt() + "/"}, {}, givenOrigin.c_str()},
      {"ending in /.", {giveIt() + "/."}, {}, givenOrigin.c_str()},
      {"relative, in the environment", {}, {{"VORLUNE_LLAMA_PREFIX", "given-build/"}}, foundOrigin.c_str()},
  };
  const fs::path clone = linkedClone("spelt-source", Programs::LeftOut);
  int tree = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "spelt-" + std::to_string(tree++);
    Finished configured = configure(name, row.options, row.environment, clone, path());
    EXPECT_EQ(configured.status, 0) << configured.output;
    EXPECT_TRUE(contains(configured.output, "llama.cpp build: " + given().string() + " " + row.origin))
        << configured.output;
    EXPECT_EQ(cacheEntry(path() / name, "VORLUNE_LLAMA_PREFIX_KEPT"), given().string());
  }
}

// A tree configured before the tree recorded whether its build was given kept the folder it found
// in VORLUNE_LLAMA_PREFIX too. Given that folder on the command line, it is given from then on.
TEST_F(KeptBuild, AnOlderTreeGivenTheFolderItFoundTakesItAsGiven) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    std::string origin;
  };
  const fs::path found = namedPrefix();
  const Row rows[] = {
      {"control: configured again as it is", {}, "(kept by this build tree)"},
      {"given the folder it found", {"-DVORLUNE_LLAMA_PREFIX=" + found.string()}, "(given with -DVORLUNE_LLAMA_PREFIX)"},
  };
  linkBuiltPrefix(found);
  const fs::path clone = linkedClone("older-source", Programs::LeftOut);
  int tree = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "older-" + std::to_string(tree++);
    ASSERT_EQ(configure(name, {}, {}, clone).status, 0);
    // The older tree's cache: no record of whether the build was given, the found folder kept twice.
    const fs::path cacheFile = path() / name / "CMakeCache.txt";
    std::string entries = readFile(cacheFile);
    const size_t record = entries.find("VORLUNE_LLAMA_GIVEN:INTERNAL=");
    ASSERT_NE(record, std::string::npos);
    entries.erase(record, entries.find('\n', record) + 1 - record);
    entries += "//Prefix of the llama.cpp build; empty: where scripts/llama-prefix says\n"
               "VORLUNE_LLAMA_PREFIX:PATH=" + found.string() + "\n";
    writeFile(cacheFile, entries);

    Finished configured = configure(name, row.options, {}, clone);
    EXPECT_EQ(configured.status, 0) << configured.output;
    EXPECT_TRUE(contains(configured.output, "llama.cpp build: " + found.string() + " " + row.origin))
        << configured.output;
  }
}

// A folder given with -DVORLUNE_LLAMA_PREFIX that holds no build fails every configure until it is
// changed: the failure names the folder, that it was given, and the way back.
TEST_F(NewUser, AMistypedPrefixSaysWhereItLookedAndTheWayBack) {
  const fs::path found = namedPrefix();
  linkBuiltPrefix(found);
  const fs::path mistyped = path() / "no-such-build";
  const std::string failure = "llama.cpp build not found at '" + mistyped.string() +
                              "', given with -DVORLUNE_LLAMA_PREFIX: name a folder that holds a build, or configure "
                              "with -DVORLUNE_LLAMA_PREFIX= to go back to where scripts/llama-prefix says";
  struct Row {
    const char* name;
    bool treeExists;
  };
  const Row rows[] = {{"a new tree", false}, {"a tree that found its build", true}};
  // The top-level CMakeLists.txt alone looks for the build.
  const fs::path clone = linkedClone("mistyped-source", Programs::LeftOut);
  int tree = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "mistyped-" + std::to_string(tree++);
    if (row.treeExists) {
      ASSERT_EQ(configure(name, {}, {}, clone).status, 0);
    }
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-DVORLUNE_LLAMA_PREFIX=" + mistyped.string()}, std::vector<std::string>{}}) {
      Finished configured = configure(name, options, {}, clone);
      EXPECT_NE(configured.status, 0) << configured.output;
      EXPECT_TRUE(contains(collapsedBlanks(configured.output), failure)) << configured.output;
      EXPECT_FALSE(contains(configured.output, "run scripts/setup")) << configured.output;
    }
    Finished back = configure(name, {"-DVORLUNE_LLAMA_PREFIX="}, {}, clone);
    EXPECT_EQ(back.status, 0) << back.output;
    EXPECT_TRUE(contains(back.output, "llama.cpp build: " + found.string() + " (where scripts/llama-prefix says)"))
        << back.output;
  }
}

TEST_F(NewUser, AFailingSetupStepShowsItsLogOnTheTerminal) {
  // npm stand-ins: one that fails, one whose package holds a llama.cpp that will not configure.
  std::string manyLines = "#!/bin/sh\nfor i in $(seq 1 40); do echo \"npm says $i\"; done\n";
  const std::string bundle =
      "#!/bin/sh\nset -e\nmkdir stand-in && cd stand-in && git init -q\n"
      "printf 'cmake_minimum_required(VERSION 3.25)\\nproject(stand_in NONE)\\n"
      "message(FATAL_ERROR \"stand-in llama.cpp refuses to configure\")\\n' > CMakeLists.txt\n"
      "git add CMakeLists.txt\ngit -c user.name=stand-in -c user.email=stand-in@localhost commit -q -m stand-in\n"
      "mkdir -p ../node_modules/node-llama-cpp/llama\n"
      "git bundle create ../node_modules/node-llama-cpp/llama/gitRelease.bundle --all\n";
  struct Row {
    const char* name;
    std::string npm;
    int status;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
    bool cacheOnASmallDisk = false;  // run again after the step fails, with room and a working npm
  };
  const std::string logs = cache().string() + "/logs/setup/";
  const Row rows[] = {
      {"control: the download works, the next step fails in a command of its own",
       bundle,
       1,
       {"setup: downloading node-llama-cpp 3.22.3 ... done (", "setup: configuring llama.cpp ... failed after ",
        " s (status 1)\n", "setup: the last lines of " + logs + "llama-configure.log:\n",
        "  | CMake Error at CMakeLists.txt:3 (message):\n", "stand-in llama.cpp refuses to configure\n"},
       {"building llama.cpp ..."}},
      {"npm fails inside the download's subshell",
       manyLines + "echo 'npm ERR! network unreachable' >&2\nexit 3\n",
       3,
       {"setup: downloading node-llama-cpp 3.22.3 ... failed after ", " s (status 3)\n",
        "setup: the last lines of " + logs + "llama-download.log:\n", "  | npm says 12\n", "  | npm says 40\n",
        "  | npm ERR! network unreachable\n"},
       {"  | npm says 11\n", "configuring llama.cpp"}},
      {"npm fails silently",
       "#!/bin/sh\nexit 4\n",
       4,
       {"downloading node-llama-cpp 3.22.3 ... failed after ", " s (status 4)\n",
        "setup: no output in " + logs + "llama-download.log\n"},
       {}},
      {"the download fills the disk that holds the cache, its log too",
       "#!/bin/sh\ncat /dev/zero > filler\n",
       1,
       {"downloading node-llama-cpp 3.22.3 ... failed after ", " s (status 1)\n",
        "setup: the last lines of its output, which " + logs + "llama-download.log could not hold:\n",
        "  | cat: write error: No space left on device\n", "set-up ended 1; work/ then holds []\n",
        "setup: llama.cpp ready\n"},
       {"no output in"},
       true},
  };
  // The small disk is a file system of its own in a mount namespace of the run's: the script tells
  // what its work folder holds once set-up fails, then runs set-up again with the stand-in package.
  const fs::path working = path() / "working-npm";
  fs::create_directories(working);
  fs::copy_file(kSource / "tests/scripts/standin-npm-llama", working / "npm", fs::copy_options::overwrite_existing);
  std::vector<std::string> onASmallDisk = inOwnMountNamespace();
  if (!onASmallDisk.empty())
    onASmallDisk.insert(onASmallDisk.end(),
                        {"/bin/sh", "-c",
                         "mkdir -p \"$1\" && mount -t tmpfs -o size=4m vorlune-test \"$1\" || exit 90\n"
                         "\"$0\"; echo \"set-up ended $?; work/ then holds [$(ls -A \"$1/work\")]\"\n"
                         "PATH=\"$2:$PATH\" \"$0\"\n",
                         (kSource / "scripts/setup").string(), cache().string(), working.string()});
  // Nothing in the cache: set-up builds.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.cacheOnASmallDisk && onASmallDisk.empty()) {
      std::cout << "skipped \"" << row.name << "\": this account may not make a mount namespace of its own\n";
      continue;
    }
    fs::remove_all(cache());
    writeFile(fakes() / "npm", row.npm);
    Finished setup =
        run(row.cacheOnASmallDisk ? onASmallDisk : std::vector<std::string>{(kSource / "scripts/setup").string()});
    ASSERT_NE(setup.status, 90) << "cannot mount here: " << setup.output;
    EXPECT_EQ(setup.status, row.cacheOnASmallDisk ? 0 : row.status) << setup.output;
    for (const std::string& part : row.shown) EXPECT_TRUE(contains(setup.output, part)) << part << "\n" << setup.output;
    for (const std::string& part : row.notShown)
      EXPECT_FALSE(contains(setup.output, part)) << part << "\n" << setup.output;
    EXPECT_FALSE(contains(setup.output, "must not run here")) << setup.output;
  }
}

// Set-up with the stand-in package, whose llama.cpp look-alike builds in seconds.
class SetupFromScratch : public NewUser {
 protected:
  void SetUp() override {
    NewUser::SetUp();
    fs::copy_file(kSource / "tests/scripts/standin-npm-llama", fakes() / "npm", fs::copy_options::overwrite_existing);
    fs::permissions(fakes() / "npm", fs::perms::owner_all);
    standInPackagesPresent();
  }

  // dpkg-query saying that every package set-up asks for is installed, as the machine that runs these
  // tests has them, in one process rather than one reading dpkg's database per package.
  void standInPackagesPresent() const { standInPackageMissing("none"); }

  // A prefix that later configures may trust: marked complete and holding every library, with no
  // staged copy left beside it, and a record of only what is there.
  static void expectWhole(const fs::path& prefix) {
    EXPECT_TRUE(fs::exists(prefix / ".complete")) << prefix;
    for (const char* library : {"libllama.a", "libggml.a", "libggml-cpu.a", "libggml-base.a"})
      EXPECT_TRUE(fs::exists(prefix / "lib" / library)) << library;
    EXPECT_EQ(stagedBeside(prefix), std::vector<fs::path>{});
    EXPECT_EQ(recordedButGone(prefix), std::vector<std::string>{}) << prefix;
  }

  // The entries of set-up's record in `folder` that name nothing there: a path the user puts there
  // later would pass for set-up's.
  static std::vector<std::string> recordedButGone(const fs::path& folder) {
    std::vector<std::string> gone;
    std::istringstream recorded(readFile(folder / ".vorlune-setup-record"));
    for (std::string entry; std::getline(recorded, entry);)
      if (!fs::exists(fs::symlink_status(folder / entry))) gone.push_back(entry);
    return gone;
  }

  // Set-up in a session of its own, with the default handling of Ctrl-C, TERM and HUP, as from a
  // terminal (a script started in the background of another ignores Ctrl-C, as the suite may be):
  // a test signals its whole process group, as the terminal does.
  Running startAsFromATerminal(const EnvironmentChanges& extra, const std::string& captureName) const {
    return start({"/usr/bin/env", "--default-signal=INT,TERM,HUP", (kSource / "scripts/setup").string()}, extra,
                 captureName, {}, true);
  }

  // The stand-in that holds or fails one call (tests/scripts/standin-tool), first on PATH as `name`.
  void useHoldingStandIn(const std::string& name) const {
    fs::copy_file(kSource / "tests/scripts/standin-tool", fakes() / name, fs::copy_options::overwrite_existing);
    fs::permissions(fakes() / name, fs::perms(0755));
  }

  // Folders a set-up staged the prefix in, left beside it.
  static std::vector<fs::path> stagedBeside(const fs::path& prefix) {
    std::vector<fs::path> staged;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(prefix.parent_path(), ignored))
      if (entry.path().filename().string().starts_with(prefix.filename().string() + ".partial"))
        staged.push_back(entry.path());
    return staged;
  }

  // dpkg-query saying that `package` is missing, and every other package installed.
  void standInPackageMissing(const std::string& package) const {
    useStandIn("dpkg-query", "#!/bin/sh\nfor p; do\n  case $p in -* | '" + package +
                                 "') ;; *) echo \"$p install ok installed\" ;; esac\ndone\n");
  }


  // Root runs set-up as another account, in no user database and with none of root's groups; any
  // other account is another account already. Its scripts come from a clone of the test's own,
  // which it can reach wherever this clone lies (root's own lies in /root, closed to others).
  std::vector<std::string> setupAsAnotherAccount() const {
    fs::permissions(path(), fs::perms(0755));
    fs::permissions(home(), fs::perms(0755));
    fs::permissions(fakes(), fs::perms(0755));
    const fs::path clone = path() / "reachable-source";
    if (!fs::exists(clone)) linkedClone("reachable-source");
    std::vector<std::string> argv{(clone / "scripts/setup").string()};
    if (::geteuid() == 0)
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=61740", "--regid=61740", "--clear-groups", "--"});
    return argv;
  }

  // Starts set-up with `extra` and waits until its download runs, then hangs there, as on a network
  // that does not answer. The download's process id, or 0 when it never started.
  pid_t startHungInItsDownload(Running& setup, EnvironmentChanges extra, const std::string& captureName) const {
    const fs::path started = path() / "hung-download-started";
    extra.emplace_back("STANDIN_NPM_STARTED", started.string());
    extra.emplace_back("STANDIN_NPM_WAIT_FOR", (path() / "never-made").string());
    setup = start({(kSource / "scripts/setup").string()}, extra, captureName);
    // The file holds the download's process id once it ends in a line break.
    auto holdsItsId = [&] { return contains(readFile(started), "\n"); };
    waitFor([&] { return holdsItsId() || hasEnded(setup); });
    return holdsItsId() ? std::stoi(readFile(started)) : 0;
  }

  // The next set-up, with the default cache and prefix, when it ended on its own without waiting
  // for another; one that waits is ended.
  struct NextSetup {
    bool endedOnItsOwn;
    Finished finished;
  };
  NextSetup runTheNextSetup(const EnvironmentChanges& extra = {}) const {
    Running next = start({(kSource / "scripts/setup").string()}, extra, "next-output");
    waitFor([&] { return hasEnded(next) || contains(readFile(next.capture), "waiting for"); }, kSaysItWaits);
    const bool ended = hasEnded(next);
    if (!ended) (void)next.child->signal(SIGKILL);
    return {ended, finish(next)};
  }
};

// The copy of one library fails, as on a full disk.
const std::pair<std::string, std::optional<std::string>> kFullDiskAtOneLibrary{"STANDIN_CP_FULL_AT", "lib/libggml-cpu.a"};

// A copy into the prefix fails: a library on a full disk, the mark of a whole build written last, or
// a header already copied that goes while it copies; or Ctrl-C is pressed just as a library lands,
// or as the folder a new prefix is staged in is made, the command ending normally, which bash takes
// for one that handled the interrupt itself (set-up then ends 130). The step fails on the terminal
// and leaves no prefix marked complete, and no record naming what is not there. A new prefix goes
// with its staged copy; a folder that was there stays, emptied, or with the user's files in it,
// even when set-up made it and the prefix is now a link to it. The next set-up, with room again,
// builds a whole one.
TEST_F(SetupFromScratch, AFailedCopyLeavesNoPrefixMarkedComplete) {
  const fs::path moved = path() / "bigger-disk" / "llama";
  const fs::path started = path() / "copy-started";
  const fs::path release = path() / "copy-released";
  enum class There { Nothing, AnEmptyFolder, ALinkToAFolderSetupFilled };
  enum class Fault {
    ALibraryOnAFullDisk,
    TheMarkOnAFullDisk,
    AHeaderGoesWhileItCopies,
    CtrlCAsItsFolderIsStaged,
    CtrlCAsALibraryLands
  };
  struct Row {
    const char* name;
    There there;  // at the prefix; a folder set-up filled was moved to a bigger disk with the user's files
    Fault fault;
  };
  const Row rows[] = {
      {"control: a new prefix", There::Nothing, Fault::ALibraryOnAFullDisk},
      {"a link to a folder set-up filled", There::ALinkToAFolderSetupFilled, Fault::ALibraryOnAFullDisk},
      {"an empty folder, its mark failing to write", There::AnEmptyFolder, Fault::TheMarkOnAFullDisk},
      {"a new prefix, a header taken from its staged copy", There::Nothing, Fault::AHeaderGoesWhileItCopies},
      {"a new prefix, Ctrl-C as the folder it stages its copy in is made", There::Nothing,
       Fault::CtrlCAsItsFolderIsStaged},
      {"a new prefix, Ctrl-C as a library lands", There::Nothing, Fault::CtrlCAsALibraryLands},
      {"an empty folder, Ctrl-C as a library lands", There::AnEmptyFolder, Fault::CtrlCAsALibraryLands},
  };
  for (const char* tool : {"cp", "chmod"}) useHoldingStandIn(tool);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const fs::path& made : {cache(), moved.parent_path(), started, release}) fs::remove_all(made);
    const fs::path prefix = namedPrefix();
    if (row.there == There::AnEmptyFolder) fs::create_directories(prefix);
    if (row.there == There::ALinkToAFolderSetupFilled) {
      ASSERT_EQ(run({(kSource / "scripts/setup").string()}).status, 0);
      fs::create_directories(moved.parent_path());
      fs::rename(prefix, moved);
      fs::create_directory_symlink(moved, prefix);
      fs::remove(moved / ".complete");
      writeFile(moved / "models/my-model.gguf", "my own model");
    }
    std::string said;
    Finished failed;
    int status = 1;
    std::string ended = "failed";
    const bool ctrlC = row.fault == Fault::CtrlCAsItsFolderIsStaged || row.fault == Fault::CtrlCAsALibraryLands;
    if (ctrlC) {
      said = "setup: no output in " + cache().string() + "/logs/setup/llama-prefix.log\n";
      status = 128 + SIGINT;
      ended = "interrupted";
      Running interrupted =
          startAsFromATerminal({row.fault == Fault::CtrlCAsALibraryLands
                                    ? std::make_pair("STANDIN_CP_INTERRUPTS_AT", "lib/libggml-cpu.a")
                                    : std::make_pair("STANDIN_CHMOD_INTERRUPTS_AT", ".partial.??????")},
                               "interrupted-output");
      failed = finish(interrupted);
    } else if (row.fault == Fault::AHeaderGoesWhileItCopies) {
      said = "\"include/llama.h\" went from " + prefix.string() + ".partial.";
      Running copying = start({(kSource / "scripts/setup").string()},
                              {{"STANDIN_CP_STARTED", started.string()},
                               {"STANDIN_CP_WAIT_FOR", release.string()},
                               {"STANDIN_CP_AT", "lib/libggml-cpu.a"}});
      ASSERT_TRUE(waitFor([&] { return fs::exists(started) || hasEnded(copying); })) << readFile(copying.capture);
      ASSERT_TRUE(fs::exists(started)) << readFile(copying.capture);
      const std::vector<fs::path> staged = stagedBeside(prefix);
      EXPECT_EQ(staged.size(), 1u);
      for (const fs::path& copy : staged) EXPECT_TRUE(fs::remove(copy / "include/llama.h")) << copy;
      writeFile(release, "");
      failed = finish(copying);
    } else {
      const bool mark = row.fault == Fault::TheMarkOnAFullDisk;
      said = mark ? ".complete': No space left on device\n" : "libggml-cpu.a': No space left on device\n";
      failed = run({(kSource / "scripts/setup").string()},
                   {mark ? std::make_pair(std::string("STANDIN_CP_FULL_AT"), std::optional<std::string>(".complete"))
                         : kFullDiskAtOneLibrary});
    }
    EXPECT_EQ(failed.status, status) << failed.output;
    for (const std::string& part : {"setup: copying the build into its prefix ... " + ended + " after ",
                                    " s (status " + std::to_string(status) + ")\n", said})
      EXPECT_TRUE(contains(failed.output, part)) << part << "\n" << failed.output;
    if (!ctrlC) {
      const std::string lastLines = "setup: the last lines of " + cache().string() + "/logs/setup/llama-prefix.log:\n";
      EXPECT_TRUE(contains(failed.output, lastLines)) << failed.output;
    }
    EXPECT_FALSE(contains(failed.output, "llama.cpp ready")) << failed.output;
    EXPECT_FALSE(fs::exists(prefix / ".complete"));
    EXPECT_FALSE(fs::exists(prefix / "lib"));
    EXPECT_EQ(stagedBeside(prefix), std::vector<fs::path>{}) << "the staged copy takes the space the user needs";
    EXPECT_EQ(recordedButGone(prefix), std::vector<std::string>{});
    if (row.there == There::AnEmptyFolder) {
      EXPECT_EQ(snapshotTree(prefix), (std::map<std::string, std::string>{}));
    }
    if (row.there == There::ALinkToAFolderSetupFilled) {
      EXPECT_TRUE(fs::is_symlink(prefix));
      EXPECT_EQ(readFile(moved / "models/my-model.gguf"), "my own model");
    }

    Finished again = run({(kSource / "scripts/setup").string()});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_TRUE(contains(again.output, "setup: llama.cpp ready\n")) << again.output;
    expectWhole(prefix);
    if (row.there == There::ALinkToAFolderSetupFilled) {
      EXPECT_TRUE(fs::is_symlink(prefix));
      EXPECT_EQ(readFile(moved / "models/my-model.gguf"), "my own model");
    }
  }
}

// A rebuild of a folder set-up filled, which also holds the user's notes, fails on a full disk or is
// stopped while it copies: with Ctrl-C (pressed twice, the second time while set-up takes its files
// back), or with TERM or HUP (a kill, a closed terminal), the user saving a header of their own as
// soon as set-up has ended, or HUP following TERM while set-up takes its files back, when it still
// ends as TERM ends it. Set-up takes its files back before it ends, and its record forgets them,
// so that files the user puts at those paths afterwards are theirs. Killed outright, it takes
// nothing back, and its record names no more than the path it was copying. Either way the next
// set-up names the user's files and leaves the folder as it is. Where its record can no longer be
// rewritten, set-up stops taking its files back at once: what is left stays its own, the record
// names only that and what the user removed, and the next set-up, with room, builds it again.
TEST_F(SetupFromScratch, ACopyTakenBackLeavesNoRecordOfWhatWent) {
  const fs::path given = path() / "given-build";
  const fs::path started = path() / "copy-started";
  const fs::path takingBack = path() / "take-back-started";
  const fs::path takeBack = path() / "take-back-released";
  const EnvironmentChanges prefixed{{"VORLUNE_LLAMA_PREFIX", given.string()}};
  const std::string setup = (kSource / "scripts/setup").string();
  enum class TakeBack { Plain, InterruptedAgain, HeldAsSetupEnds, CannotRecordIt };
  struct Row {
    const char* name;
    int signal;          // sent while it copies; none: the disk is full
    TakeBack takeBack;   // what befalls set-up's take-back of its copy
    const char* heldAt;  // the copy that is held; empty: the first
    int again = 0;       // sent once it takes its files back, when interrupted again
  };
  // Held while it writes the second of the four libraries, five files of set-up's are there.
  const char* library = "lib/libggml-cpu.a";
  const Row rows[] = {{"a full disk", 0, TakeBack::Plain, ""},
                      {"Ctrl-C while it copies", SIGINT, TakeBack::Plain, library},
                      {"Ctrl-C twice: again while it takes its files back", SIGINT, TakeBack::InterruptedAgain, library,
                       SIGINT},
                      {"TERM, then HUP while it takes its files back: it ends as the first ends", SIGTERM,
                       TakeBack::InterruptedAgain, library, SIGHUP},
                      {"TERM while it copies", SIGTERM, TakeBack::HeldAsSetupEnds, library},
                      {"HUP while it copies", SIGHUP, TakeBack::HeldAsSetupEnds, library},
                      {"killed while it copies", SIGKILL, TakeBack::Plain, ""},
                      {"its record cannot be rewritten", 0, TakeBack::CannotRecordIt, ""}};
  for (const char* tool : {"cp", "rm", "mv"}) useHoldingStandIn(tool);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(given);
    for (const fs::path& event : {started, takingBack, takeBack}) fs::remove(event);
    fs::create_directories(given);
    ASSERT_EQ(run({setup}, prefixed).status, 0);
    // No longer whole, it is rebuilt: the first removal of a stuck take-back is then its mark.
    fs::remove(given / (row.takeBack == TakeBack::CannotRecordIt ? "lib/libllama.a" : ".complete"));
    fs::create_directories(given / "my-notes");
    writeFile(given / "my-notes/t.txt", "my own notes");
    bool headerSaved = false;
    const auto saveHeader = [&] {
      fs::create_directories(given / "include");
      writeFile(given / "include/llama.h", "my own llama.h");
      headerSaved = true;
    };
    if (row.takeBack == TakeBack::CannotRecordIt) {
      // As on a disk that no removal frees: every rewrite of the record fails.
      Finished stuck = run({setup}, {prefixed.front(), {"STANDIN_MV_FULL_AT", (given / ".vorlune-setup-record").string()}});
      EXPECT_EQ(stuck.status, 1) << stuck.output;
      EXPECT_TRUE(contains(stuck.output, "stopped taking set-up's files back from " + given.string() +
                                             ": it cannot rewrite its record there, which lists what is left\n"))
          << stuck.output;
      EXPECT_FALSE(contains(stuck.output, "llama.cpp ready")) << stuck.output;
      // The library the user removed, and the one path it removed.
      EXPECT_LE(recordedButGone(given).size(), 2u) << ::testing::PrintToString(recordedButGone(given));
      EXPECT_TRUE(fs::exists(given / "include/llama.h"));
      Finished next = run({setup}, prefixed);
      EXPECT_EQ(next.status, 0) << next.output;
      EXPECT_TRUE(contains(next.output, "setup: llama.cpp ready\n")) << next.output;
      expectWhole(given);
      EXPECT_EQ(readFile(given / "my-notes/t.txt"), "my own notes");
      continue;
    }
    if (row.signal != 0) {
      EnvironmentChanges held = prefixed;
      held.insert(held.end(), {{"STANDIN_CP_STARTED", started.string()},
                               {"STANDIN_CP_WAIT_FOR", (path() / "never-made").string()},
                               {"STANDIN_CP_AT", row.heldAt}});
      // Its first removal once the copy has started is the take-back's.
      if (row.takeBack != TakeBack::Plain)
        held.insert(held.end(), {{"STANDIN_RM_STARTED", takingBack.string()},
                                 {"STANDIN_RM_WAIT_FOR", takeBack.string()},
                                 {"STANDIN_RM_AFTER", started.string()}});
      Running copying = startAsFromATerminal(held, "interrupted-output");
      const pid_t group = copying.child ? copying.child->pid() : 0;
      ASSERT_TRUE(waitFor([&] { return fs::exists(started) || hasEnded(copying); })) << readFile(copying.capture);
      ASSERT_TRUE(fs::exists(started)) << readFile(copying.capture);
      // As the terminal sends it: to the whole process group.
      ASSERT_EQ(::kill(-group, row.signal), 0);
      if (row.takeBack != TakeBack::Plain) {
        ASSERT_TRUE(waitFor([&] { return fs::exists(takingBack) || hasEnded(copying); })) << readFile(copying.capture);
        EXPECT_TRUE(fs::exists(takingBack)) << readFile(copying.capture);
        if (row.takeBack == TakeBack::InterruptedAgain) {
          ASSERT_EQ(::kill(-group, row.again), 0);
        }
        // Set-up has ended while its take-back waits: the user, seeing it end, saves their header.
        if (row.takeBack == TakeBack::HeldAsSetupEnds && hasEnded(copying)) saveHeader();
        writeFile(takeBack, "");
      }
      if (!waitFor([&] { return hasEnded(copying); })) ::kill(-group, SIGKILL);
      EXPECT_EQ(finish(copying).status, 128 + row.signal) << readFile(copying.capture);
      if (row.takeBack == TakeBack::HeldAsSetupEnds) {
        if (!headerSaved) saveHeader();
        // Whatever set-up left running has ended before the folder is looked at.
        EXPECT_TRUE(waitFor([&] { return ::kill(-group, 0) != 0; }));
      }
    } else {
      EXPECT_EQ(run({setup}, {prefixed.front(), kFullDiskAtOneLibrary}).status, 1);
    }
    EXPECT_EQ(readFile(given / "my-notes/t.txt"), "my own notes");
    if (row.signal == SIGKILL) {
      EXPECT_TRUE(fs::exists(given / "include"));
      EXPECT_LE(recordedButGone(given).size(), 1u) << ::testing::PrintToString(recordedButGone(given));
    } else {
      std::vector<std::string> left;
      for (const auto& [entry, description] : snapshotTree(given)) left.push_back(entry);
      std::vector<std::string> expected{".vorlune-setup-record", "my-notes", "my-notes/t.txt"};
      if (headerSaved) expected.insert(expected.begin() + 1, {"include", "include/llama.h"});
      EXPECT_EQ(left, expected);
      EXPECT_EQ(recordedButGone(given), std::vector<std::string>{});
      if (headerSaved) {
        EXPECT_EQ(readFile(given / "include/llama.h"), "my own llama.h");
      }
    }

    fs::create_directories(given / "include");
    fs::create_directories(given / "lib");
    writeFile(given / "include/llama.h", "my own llama.h");
    writeFile(given / "lib/libllama.a", "my own libllama.a");
    writeFile(given / "lib/libggml-cpu.a", "my own libggml-cpu.a");
    const auto before = snapshotTree(given);
    Finished next = run({setup}, prefixed);
    EXPECT_EQ(next.status, 1) << next.output;
    EXPECT_TRUE(contains(next.output, "setup: " + given.string() +
                                          " holds \"include/llama.h\", which set-up did not put there, where it "
                                          "writes its build: move it, or name a new or empty folder with "
                                          "VORLUNE_LLAMA_PREFIX\n"))
        << next.output;
    EXPECT_EQ(snapshotTree(given), before);
  }
}

// Two set-ups at once (two terminals, or two clones of one account): the second waits for the
// first, then reuses its build, when they share a cache or only a prefix. The first is held in its
// download; in its copy into an empty folder, where the second would trip over the files being
// copied if it looked at them before its turn (it is held in any look at the folder until the first
// has ended, as on a machine busy enough to answer it late); in its copy of a new prefix, while an
// empty folder is made there (a mount point for a bigger disk), so that the second finds a folder
// where the first found none; or as it renames its whole copy of a new prefix into place. Where the
// first's mark of a whole build fails on a full disk, left empty until the first takes its copy
// back, the second does not take that for a whole build: it waits, then builds one.
TEST_F(SetupFromScratch, TwoSetupsAtOnceShareOneBuild) {
  // A folder every account may write in, as /tmp is: the shared prefix goes there.
  const fs::path openToAll = path() / "open-to-all";
  fs::create_directories(openToAll);
  fs::permissions(openToAll, fs::perms(01777));
  const fs::path shared = openToAll / "shared-build";
  const fs::path theirCache = openToAll / "their-cache";
  const EnvironmentChanges otherCache{{"VORLUNE_LLAMA_PREFIX", shared.string()},
                                      {"VORLUNE_CACHE", (path() / "second-cache").string()}};
  const EnvironmentChanges sharedOnly{{"VORLUNE_LLAMA_PREFIX", shared.string()}};
  const EnvironmentChanges anotherAccountsCache{{"VORLUNE_LLAMA_PREFIX", shared.string()},
                                                {"VORLUNE_CACHE", theirCache.string()}};
  const std::string waitsForTheOtherBuilding =
      "setup: waiting for the other set-up building " + shared.string() + " to finish\n";
  struct Row {
    const char* name;
    EnvironmentChanges first;
    EnvironmentChanges second;
    std::string waiting;
    fs::path prefix;
    const char* heldIn;  // the stand-in that holds the first: npm, cp or mv
    std::string heldAt;  // only its call on this path; empty: its first call
    bool folderThere;
    bool folderMadeWhileHeld = false;
    bool firstsMarkFails = false;
    bool secondIsAnotherAccount = false;  // which may only read what the first makes
  };
  const Row rows[] = {
      {"control: one cache", {}, {}, "setup: waiting for the other set-up using " + cache().string() + " to finish\n",
       {}, "NPM", "", false},
      {"two caches, one prefix given with VORLUNE_LLAMA_PREFIX", sharedOnly, otherCache, waitsForTheOtherBuilding,
       shared, "NPM", "", false},
      {"two caches, one empty folder, the second started while the first copies", sharedOnly, otherCache,
       waitsForTheOtherBuilding, shared, "CP", "", true},
      {"two caches, a new prefix, a folder made there while the first copies and the second started then",
       sharedOnly, otherCache, waitsForTheOtherBuilding, shared, "CP", "", false, true},
      {"two caches, a new prefix, the second started as the first's copy is renamed into place", sharedOnly,
       otherCache, waitsForTheOtherBuilding, shared, "MV", shared.string(), false},
      {"two caches, one empty folder, the second started as the first's mark fails to write", sharedOnly,
       otherCache, waitsForTheOtherBuilding, shared, "CP", ".complete", true, false, true},
      {"two accounts, a new prefix, the second started while the first downloads", sharedOnly,
       anotherAccountsCache, waitsForTheOtherBuilding, shared, "NPM", "", false, false, false, true},
  };
  const fs::path started = path() / "first-started";
  const fs::path release = path() / "first-released";
  const fs::path looking = path() / "second-looks";
  const fs::path looked = path() / "second-looked";
  for (const char* tool : {"cp", "mv", "find"}) useHoldingStandIn(tool);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.secondIsAnotherAccount && ::geteuid() != 0) {
      std::cout << "skipped \"" << row.name << "\": only root may run set-up as another account\n";
      continue;
    }
    for (const fs::path& made : {cache(), path() / "second-cache", theirCache, shared}) fs::remove_all(made);
    for (const fs::path& event : {started, release, looking, looked}) fs::remove(event);
    const fs::path prefix = row.prefix.empty() ? namedPrefix() : row.prefix;
    const std::string held = std::string("STANDIN_") + row.heldIn;
    if (row.folderThere) fs::create_directories(shared);
    EnvironmentChanges first = row.first, second = row.second;
    // The other account cannot make the events' files in this test's folder: it is not held.
    std::vector<EnvironmentChanges*> heldSetups{&first};
    if (!row.secondIsAnotherAccount) heldSetups.push_back(&second);
    for (EnvironmentChanges* setup : heldSetups)
      setup->insert(setup->end(), {{held + "_STARTED", started.string()},
                                   {held + "_WAIT_FOR", release.string()},
                                   {held + "_AT", row.heldAt}});
    if (row.firstsMarkFails) first.emplace_back("STANDIN_CP_FULL_AT", ".complete");
    if (!row.secondIsAnotherAccount)
      second.insert(second.end(), {{"STANDIN_FIND_STARTED", looking.string()},
                                   {"STANDIN_FIND_WAIT_FOR", looked.string()},
                                   {"STANDIN_FIND_IN", prefix.string()}});
    const std::vector<std::string> secondSetup = row.secondIsAnotherAccount
                                                     ? setupAsAnotherAccount()
                                                     : std::vector<std::string>{(kSource / "scripts/setup").string()};
    Running one = start({(kSource / "scripts/setup").string()}, first, "first-output");
    ASSERT_TRUE(waitFor([&] { return fs::exists(started) || hasEnded(one); })) << readFile(one.capture);
    ASSERT_TRUE(fs::exists(started)) << readFile(one.capture);
    fs::remove(started);
    if (row.folderMadeWhileHeld) fs::create_directories(shared);
    Running two = start(secondSetup, second, "second-output");
    // The second reaching the step the first is held in, looking at the folder, or ending shows at
    // once that it did not wait.
    waitFor([&] {
      return contains(readFile(two.capture), row.waiting) || fs::exists(started) || fs::exists(looking) ||
             hasEnded(two);
    }, kSaysItWaits);
    EXPECT_TRUE(contains(readFile(two.capture), row.waiting)) << readFile(two.capture);
    EXPECT_FALSE(fs::exists(started)) << "the second set-up built too";
    writeFile(release, "");
    Finished firstDone = finish(one);
    writeFile(looked, "");
    Finished secondDone = finish(two);

    EXPECT_EQ(firstDone.status, row.firstsMarkFails ? 1 : 0) << firstDone.output;
    EXPECT_EQ(contains(firstDone.output, "setup: llama.cpp ready\n"), !row.firstsMarkFails) << firstDone.output;
    EXPECT_EQ(secondDone.status, 0) << secondDone.output;
    if (row.firstsMarkFails) {
      EXPECT_TRUE(contains(secondDone.output, "setup: llama.cpp ready\n")) << secondDone.output;
    } else {
      EXPECT_TRUE(contains(secondDone.output, "setup: reusing cached llama.cpp build at " + prefix.string() + "\n"))
          << secondDone.output;
      EXPECT_FALSE(contains(secondDone.output, "building llama.cpp")) << secondDone.output;
    }
    expectWhole(prefix);
  }
}

// A set-up killed during its download (kill -9, a closed terminal) leaves its download running,
// hung on the network: the next set-up neither waits for it nor trips over what it still writes,
// since it works in a folder of its own.
TEST_F(SetupFromScratch, AKilledSetupNeitherBlocksNorMisleadsTheNext) {
  const fs::path prefix = namedPrefix();
  const EnvironmentChanges recordFolders{{"STANDIN_NPM_FOLDERS", (path() / "download-folders").string()}};
  Running killed;
  const pid_t orphan = startHungInItsDownload(killed, recordFolders, "killed-output");
  ASSERT_NE(orphan, 0) << readFile(killed.capture);
  ASSERT_TRUE(killed.child->signal(SIGKILL).ok());
  EXPECT_EQ(finish(killed).status, 128 + SIGKILL);
  // The orphaned download goes on until this test has seen the next set-up through, then ends.
  struct EndOrphan {
    pid_t pid;
    ~EndOrphan() { ::kill(pid, SIGKILL); }
  } endOrphan{orphan};

  const NextSetup next = runTheNextSetup(recordFolders);
  EXPECT_TRUE(next.endedOnItsOwn) << next.finished.output;
  EXPECT_EQ(next.finished.status, 0) << next.finished.output;
  EXPECT_FALSE(contains(next.finished.output, "waiting for")) << next.finished.output;
  EXPECT_TRUE(contains(next.finished.output, "setup: llama.cpp ready\n")) << next.finished.output;
  expectWhole(prefix);
  const std::string folders = readFile(path() / "download-folders");
  const size_t firstEnd = folders.find('\n');
  ASSERT_NE(firstEnd, std::string::npos) << folders;
  EXPECT_NE(folders.substr(0, firstEnd + 1), folders.substr(firstEnd + 1)) << "both downloads ran in one folder";
}

// A set-up stopped in its download (Ctrl-C, pressed again while it removes its work folder; or a
// closed terminal's HUP) takes its work folder, about 1 GB with the real package, with it: only a
// set-up killed outright leaves one, for the next set-up that builds.
TEST_F(SetupFromScratch, AStoppedSetupTakesItsWorkFolderWithIt) {
  const fs::path downloading = path() / "downloading";
  const fs::path stopped = path() / "stopped";
  const fs::path removing = path() / "removing";
  const fs::path remove = path() / "remove";
  struct Row {
    const char* name;
    int signal;     // to set-up's process group, as a terminal sends it
    int again = 0;  // sent while set-up removes its work folder
  };
  const Row rows[] = {{"control: Ctrl-C once", SIGINT},
                      {"Ctrl-C twice, again as it removes its work folder", SIGINT, SIGINT},
                      {"a closed terminal, its HUP", SIGHUP}};
  useHoldingStandIn("rm");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const fs::path& made : {cache(), downloading, stopped, removing, remove}) fs::remove_all(made);
    // Its first removal once it is stopped is its work folder's.
    Running setup = startAsFromATerminal({{"STANDIN_NPM_STARTED", downloading.string()},
                                          {"STANDIN_NPM_WAIT_FOR", (path() / "never-made").string()},
                                          {"STANDIN_RM_STARTED", removing.string()},
                                          {"STANDIN_RM_WAIT_FOR", remove.string()},
                                          {"STANDIN_RM_AFTER", stopped.string()}},
                                         "stopped-output");
    const pid_t group = setup.child ? setup.child->pid() : 0;
    ASSERT_TRUE(waitFor([&] { return fs::exists(downloading) || hasEnded(setup); })) << readFile(setup.capture);
    ASSERT_TRUE(fs::exists(downloading)) << readFile(setup.capture);
    writeFile(stopped, "");
    ASSERT_EQ(::kill(-group, row.signal), 0);
    ASSERT_TRUE(waitFor([&] { return fs::exists(removing) || hasEnded(setup); })) << readFile(setup.capture);
    if (row.again != 0) {
      ASSERT_EQ(::kill(-group, row.again), 0);
    }
    writeFile(remove, "");
    if (!waitFor([&] { return hasEnded(setup); })) ::kill(-group, SIGKILL);
    Finished done = finish(setup);
    EXPECT_EQ(done.status, 128 + row.signal) << done.output;
    EXPECT_FALSE(contains(done.output, "llama.cpp ready")) << done.output;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(cache() / "work")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{}) << "a work folder, or a record naming one, is left";
  }
}

// A set-up killed while it copies its build into the prefix leaves that copy running, writing in
// the prefix: the next set-up waits for it, then reuses what it copied, whether the copy was staged
// beside a new prefix or went into a folder that was there.
TEST_F(SetupFromScratch, ASetupKilledWhileItCopiesHoldsTheNextOffUntilTheCopyEnds) {
  const fs::path prefix = path() / "own-build";
  const fs::path started = path() / "copy-started";
  const fs::path release = path() / "copy-released";
  useHoldingStandIn("cp");
  const EnvironmentChanges given{{"VORLUNE_LLAMA_PREFIX", prefix.string()}};
  EnvironmentChanges held = given;
  held.emplace_back("STANDIN_CP_STARTED", started.string());
  held.emplace_back("STANDIN_CP_WAIT_FOR", release.string());
  struct Row {
    const char* name;
    bool folderThere;
  };
  const Row rows[] = {{"control: a new prefix", false}, {"an empty folder there", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(cache());
    fs::remove_all(prefix);
    fs::remove(started);
    fs::remove(release);
    if (row.folderThere) fs::create_directories(prefix);
    Running killed = start({(kSource / "scripts/setup").string()}, held, "killed-output");
    ASSERT_TRUE(waitFor([&] { return fs::exists(started) || hasEnded(killed); })) << readFile(killed.capture);
    ASSERT_TRUE(fs::exists(started)) << readFile(killed.capture);
    ASSERT_TRUE(killed.child->signal(SIGKILL).ok());
    finish(killed);
    struct Release {
      fs::path file;
      ~Release() { writeFile(file, ""); }
    } releaseTheOrphan{release};

    Running next = start({(kSource / "scripts/setup").string()}, given, "next-output");
    const std::string waiting = "setup: waiting for the other set-up using " + cache().string() + " to finish\n";
    waitFor([&] { return hasEnded(next) || contains(readFile(next.capture), waiting); }, kSaysItWaits);
    EXPECT_TRUE(contains(readFile(next.capture), waiting)) << readFile(next.capture);
    writeFile(release, "");
    Finished done = finish(next);
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_TRUE(contains(done.output, "setup: reusing cached llama.cpp build at " + prefix.string() + "\n"))
        << done.output;
    expectWhole(prefix);
  }
}

// A set-up killed (kill -9) as soon as its copy of a new prefix is in place, or interrupted with
// Ctrl-C as it marks that copy whole, leaves a whole build there: the next set-up, of another
// cache, reuses it. Interrupted, set-up still ends 130, and does not say the build is ready. A
// prefix renamed into place half marked would be rebuilt, by set-ups that lock it apart: one that
// waited on the lock beside it while it was not there, and one that came after and locks the folder
// itself. Killed just before the rename, it leaves its whole copy staged beside the prefix: the next
// set-up builds and names it.
TEST_F(SetupFromScratch, ASetupKilledAsItsCopyLandsLeavesAWholePrefix) {
  const fs::path prefix = path() / "own-build";
  const fs::path killedAt = path() / "killed-at";
  const std::string setup = (kSource / "scripts/setup").string();
  const EnvironmentChanges otherCache{{"VORLUNE_LLAMA_PREFIX", prefix.string()},
                                      {"VORLUNE_CACHE", (path() / "other-cache").string()}};
  struct Row {
    const char* name;
    std::vector<std::string> heldIn;  // held at the first call of these stand-ins...
    EnvironmentChanges when;          // ...that meets these conditions
    bool landed;                      // the copy is renamed into place when it is killed
    bool interruptedAsItsMarkLands = false;  // not killed: Ctrl-C as cp writes the mark and ends normally
  };
  const Row rows[] = {
      {"interrupted as it writes its mark, and renamed into place", {}, {}, true, true},
      {"at its first removal, or read of a record, once the prefix is there", {"RM", "TAIL"},
       {{"_AFTER", prefix.string()}}, true},
      {"as it renames its whole copy into place", {"MV"}, {{"_AT", prefix.string()}}, false},
  };
  for (const char* tool : {"rm", "tail", "mv", "cp"}) useHoldingStandIn(tool);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const fs::path& made : {cache(), path() / "other-cache", prefix, killedAt}) fs::remove_all(made);
    for (const fs::path& staged : stagedBeside(prefix)) fs::remove_all(staged);
    if (row.interruptedAsItsMarkLands) {
      Running interrupted = startAsFromATerminal(
          {{"VORLUNE_LLAMA_PREFIX", prefix.string()}, {"STANDIN_CP_INTERRUPTS_AT", ".complete"}}, "interrupted-output");
      Finished done = finish(interrupted);
      EXPECT_EQ(done.status, 128 + SIGINT) << done.output;
      EXPECT_TRUE(contains(done.output, "setup: copying the build into its prefix ... interrupted after "))
          << done.output;
      EXPECT_FALSE(contains(done.output, "llama.cpp ready")) << done.output;
    } else {
      EnvironmentChanges held{{"VORLUNE_LLAMA_PREFIX", prefix.string()}};
      for (const std::string& tool : row.heldIn) {
        held.insert(held.end(), {{"STANDIN_" + tool + "_STARTED", killedAt.string()},
                                 {"STANDIN_" + tool + "_WAIT_FOR", (path() / "never-made").string()}});
        for (const auto& [setting, value] : row.when) held.emplace_back("STANDIN_" + tool + setting, value);
      }
      Running killed = start({setup}, held, "killed-output", {}, true);
      ASSERT_TRUE(waitFor([&] { return fs::exists(killedAt) || hasEnded(killed); })) << readFile(killed.capture);
      ASSERT_TRUE(fs::exists(killedAt)) << readFile(killed.capture);
      ASSERT_EQ(::kill(-killed.child->pid(), SIGKILL), 0);
      finish(killed);
    }
    const std::vector<fs::path> staged = stagedBeside(prefix);

    Finished next = run({setup}, otherCache);
    EXPECT_EQ(next.status, 0) << next.output;
    if (row.landed) {
      EXPECT_TRUE(contains(next.output, "setup: reusing cached llama.cpp build at " + prefix.string() + "\n"))
          << next.output;
      expectWhole(prefix);
    } else {
      ASSERT_EQ(staged.size(), 1u);
      EXPECT_TRUE(contains(next.output, "setup: left " + staged.front().string() +
                                            " as it is: it holds a whole build; remove it if nothing in it is "
                                            "yours\n"))
          << next.output;
      EXPECT_TRUE(contains(next.output, "setup: llama.cpp ready\n")) << next.output;
      EXPECT_TRUE(fs::exists(prefix / ".complete"));
      EXPECT_EQ(stagedBeside(prefix), staged) << "the whole copy was not kept";
    }
  }
}

// Copies that killed set-ups staged beside the prefix are removed by the next set-up that builds
// it, as far as their record goes, and an empty one; a folder of the user's that only looks like one
// keeps what set-up did not write. One marked complete, one an earlier set-up may have staged
// without a record, one holding a spare record set-up did not write, and one of another account's,
// are left, with a word.
TEST_F(SetupFromScratch, SetupRemovesOnlyTheStagedCopiesOfKilledSetups) {
  const fs::path prefix = path() / "own-build";
  const std::string record = ".vorlune-setup-record";
  const fs::path staged = path() / "own-build.partial.AbC123";
  const fs::path lookalike = path() / "own-build.partial.oldv01";  // the user's, with a copy of a record
  const fs::path plain = path() / "own-build.partial.XyZ789";
  const fs::path wholeCopy = path() / "own-build.partial.copy01";  // the user's copy of a whole prefix
  const fs::path earlier = path() / "own-build.partial.Ear1y0";    // staged by a set-up that kept no record
  const fs::path empty = path() / "own-build.partial.Empty0";      // killed before it wrote its record
  const fs::path others = path() / "own-build.partial.0ther5";     // another account's
  const fs::path spare = path() / "own-build.partial.Spare1";      // killed, then given a file of the user's
  for (const fs::path& folder : {staged / "include", lookalike / "include", plain, wholeCopy, earlier / "include",
                                 empty, others / "include", spare / "include"})
    fs::create_directories(folder);
  writeFile(staged / record, "include/\ninclude/llama.h\n");
  writeFile(staged / "include/llama.h", "half copied");
  writeFile(lookalike / record, "include/\ninclude/llama.h\n");
  writeFile(lookalike / "notes.txt", "mine");
  writeFile(plain / "notes.txt", "mine");
  writeFile(wholeCopy / record, ".complete\n");
  writeFile(wholeCopy / ".complete", "3.22.3");
  writeFile(earlier / ".made-by-vorlune-setup", "made by set-up");
  writeFile(earlier / "include/llama.h", "half copied");
  writeFile(others / record, "include/\ninclude/llama.h\n");
  writeFile(others / "include/llama.h", "half copied");
  writeFile(spare / record, "include/\ninclude/llama.h\n");
  writeFile(spare / "include/llama.h", "half copied");
  writeFile(spare / (record + ".new"), "my own list");
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    for (const fs::path& mine : {others, others / "include", others / "include/llama.h", others / record})
      ASSERT_EQ(::chown(mine.c_str(), 61740, 61740), 0);
  }
  const auto othersBefore = snapshotTree(others);
  const auto plainBefore = snapshotTree(plain);
  const auto wholeCopyBefore = snapshotTree(wholeCopy);
  const auto earlierBefore = snapshotTree(earlier);
  const auto spareBefore = snapshotTree(spare);

  Finished setup = run({(kSource / "scripts/setup").string()}, {{"VORLUNE_LLAMA_PREFIX", prefix.string()}});
  EXPECT_EQ(setup.status, 0) << setup.output;
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_EQ(readFile(lookalike / "notes.txt"), "mine");
  if (asRoot) {
    EXPECT_EQ(snapshotTree(others), othersBefore);
    EXPECT_TRUE(contains(setup.output, "setup: left " + others.string() +
                                           " as it is: another account's set-up staged a copy there\n"))
        << setup.output;
  }
  EXPECT_EQ(snapshotTree(plain), plainBefore);
  EXPECT_EQ(snapshotTree(wholeCopy), wholeCopyBefore);
  EXPECT_TRUE(contains(setup.output, "setup: left " + wholeCopy.string() +
                                         " as it is: it holds a whole build; remove it if nothing in it is yours\n"))
      << setup.output;
  EXPECT_EQ(snapshotTree(earlier), earlierBefore);
  EXPECT_TRUE(contains(setup.output, "setup: left " + earlier.string() +
                                         " as it is: an earlier set-up may have staged a copy there, but kept no "
                                         "record of its files; remove it if nothing in it is yours\n"))
      << setup.output;
  EXPECT_EQ(snapshotTree(spare), spareBefore);
  EXPECT_TRUE(contains(setup.output, "setup: left " + spare.string() + " as it is: it holds " + record +
                                         ".new, which set-up did not write; remove it if nothing in it is yours\n"))
      << setup.output;
}

// A prefix that holds the dependency cache (set-up's logs and work) is refused, and the cache kept.
TEST_F(SetupFromScratch, SetupRefusesAPrefixHoldingItsCache) {
  ASSERT_EQ(run({(kSource / "scripts/setup").string()}).status, 0);
  const std::string holds = " holds the dependency cache " + cache().string() +
                            ", and set-up would replace it: name a folder outside it with VORLUNE_LLAMA_PREFIX\n";
  const std::string liesIn = " lies where set-up keeps its logs and work in " + cache().string() +
                             ": name another folder with VORLUNE_LLAMA_PREFIX\n";
  const std::pair<fs::path, std::string> rows[] = {
      {cache(), holds}, {cache().parent_path(), holds}, {cache() / "work", liesIn}, {cache() / "logs/llama", liesIn}};
  for (const auto& [prefix, said] : rows) {
    SCOPED_TRACE(prefix);
    Finished setup = run({(kSource / "scripts/setup").string()}, {{"VORLUNE_LLAMA_PREFIX", prefix.string()}});
    EXPECT_EQ(setup.status, 1) << setup.output;
    EXPECT_TRUE(contains(setup.output, "setup: " + prefix.string() + said)) << setup.output;
    EXPECT_FALSE(contains(setup.output, "building llama.cpp")) << setup.output;
    EXPECT_TRUE(fs::exists(cache() / "logs")) << "the cache was emptied";
  }
}

// A set-up killed while it waits for its turn on a prefix that a set-up of another cache builds
// leaves its own cache free at once.
TEST_F(SetupFromScratch, ASetupKilledWhileItWaitsLeavesItsCacheFree) {
  const fs::path shared = path() / "shared-build";
  Running building;
  const pid_t download = startHungInItsDownload(
      building, {{"VORLUNE_CACHE", (path() / "other-cache").string()}, {"VORLUNE_LLAMA_PREFIX", shared.string()}},
      "building-output");
  ASSERT_NE(download, 0) << readFile(building.capture);
  struct EndBuilding {
    Running& running;
    pid_t download;
    ~EndBuilding() {
      ::kill(download, SIGKILL);
      (void)running.child->signal(SIGKILL);
      (void)running.child->wait();
    }
  } endBuilding{building, download};

  Running waiting = start({(kSource / "scripts/setup").string()}, {{"VORLUNE_LLAMA_PREFIX", shared.string()}},
                          "waiting-output");
  const std::string says = "setup: waiting for the other set-up building " + shared.string() + " to finish\n";
  waitFor([&] { return contains(readFile(waiting.capture), says) || hasEnded(waiting); }, kSaysItWaits);
  ASSERT_TRUE(contains(readFile(waiting.capture), says)) << readFile(waiting.capture);
  ASSERT_TRUE(waiting.child->signal(SIGKILL).ok());
  finish(waiting);

  const NextSetup next = runTheNextSetup();
  EXPECT_TRUE(next.endedOnItsOwn) << next.finished.output;
  EXPECT_EQ(next.finished.status, 0) << next.finished.output;
  EXPECT_FALSE(contains(next.finished.output, "waiting for")) << next.finished.output;
  expectWhole(namedPrefix());
}

ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// What set-up finds in the prefix's place, in the cache's own folder of builds or elsewhere. It fills
// an empty folder, or one holding its record, where it is, so that a link there stays a link, and
// builds around the user's own files there. It leaves any other folder as it was, and a file of the
// user's where it writes its build, refusing before it builds anything. The rows of each place run
// as a test of their own, to share a busy machine's time.
class WhatSetupFinds : public SetupFromScratch {
 protected:
  enum class Place { TheCachesOwnFolder, Elsewhere };
  void setupReplacesOnlyWhatItMayReplace(Place place) const;
};

TEST_F(WhatSetupFinds, InTheCachesOwnFolderOfBuilds) { setupReplacesOnlyWhatItMayReplace(Place::TheCachesOwnFolder); }
TEST_F(WhatSetupFinds, InAFolderOfTheUsers) { setupReplacesOnlyWhatItMayReplace(Place::Elsewhere); }

void WhatSetupFinds::setupReplacesOnlyWhatItMayReplace(Place place) const {
  const fs::path inCache = namedPrefix();
  const fs::path given = path() / "given-build";
  const fs::path elsewhere = path() / "bigger-disk" / "llama";
  const std::string replaceRefused = ", and set-up would replace it: name a new or empty folder with VORLUNE_LLAMA_PREFIX\n";
  const std::string notPutThere = ": name a new or empty folder with VORLUNE_LLAMA_PREFIX\n";
  const std::string whereItWrites =
      ", which set-up did not put there, where it writes its build: move it, or name a new or empty folder with "
      "VORLUNE_LLAMA_PREFIX\n";
  const std::string record = ".vorlune-setup-record";
  enum class Outcome { Whole, LeftAsItWas };
  struct Row {
    const char* name;
    fs::path prefix;
    std::function<void()> arrange;  // after a set-up built the prefix
    int status;
    std::string said;
    Outcome outcome;
    std::function<void()> alsoCheck = [] {};
  };
  auto mine = [](const fs::path& where) {
    fs::remove_all(where);
    fs::create_directories(where / "include");
    fs::create_directories(where / "lib");
    writeFile(where / "include/llama.h", "my own llama.h");
    writeFile(where / "lib/libllama.so", "my own libllama.so");
  };
  // The user's own files in a folder set-up filled, whose build is then no longer whole.
  auto usersFilesIn = [](const fs::path& where) {
    fs::remove(where / ".complete");
    fs::create_directories(where / "my-notes");
    writeFile(where / "models/my-model.gguf", "my own model");
    writeFile(where / "my-notes/today.txt", "my own notes");
  };
  auto usersFilesKept = [](const fs::path& where) {
    EXPECT_EQ(readFile(where / "models/my-model.gguf"), "my own model");
    EXPECT_EQ(readFile(where / "my-notes/today.txt"), "my own notes");
  };
  // The record without one of its entries.
  auto unrecord = [&](const fs::path& where, const std::string& entry) {
    std::string listed = readFile(where / record);
    const size_t at = listed.find("\n" + entry + "\n");
    ASSERT_NE(at, std::string::npos) << listed;
    listed.erase(at + 1, entry.size() + 1);
    writeFile(where / record, listed);
  };
  auto emptyFolder = [&] {
    fs::remove_all(given);
    fs::create_directories(given);
  };
  const Row rows[] = {
      {"control: a whole prefix is reused", inCache, [] {}, 0, "setup: reusing cached llama.cpp build at ",
       Outcome::Whole},
      {"marked complete by an older set-up whose copy failed", inCache,
       [&] { fs::remove(inCache / "lib/libggml-cpu.a"); }, 0, "setup: llama.cpp ready\n", Outcome::Whole},
      {"left by a set-up interrupted while it copied", inCache, [&] { fs::remove(inCache / ".complete"); }, 0,
       "setup: llama.cpp ready\n", Outcome::Whole},
      {"the user's own files in the cache's own build", inCache, [&] { usersFilesIn(inCache); }, 0,
       "setup: llama.cpp ready\n", Outcome::Whole, [&] { usersFilesKept(inCache); }},
      {"a llama.cpp install of the user's in the cache's own folder of builds", inCache, [&] { mine(inCache); }, 1,
       "setup: " + inCache.string() + " holds \"lib/libllama.so\", which set-up did not put there" + notPutThere,
       Outcome::LeftAsItWas},
      {"an incomplete build of a set-up that kept no record, with its mark",
       inCache,
       [&] {
         fs::remove(inCache / record);
         fs::remove(inCache / ".complete");
         writeFile(inCache / ".made-by-vorlune-setup", "");
       },
       1,
       "setup: " + inCache.string() +
           " holds an incomplete llama.cpp build that set-up cannot tell it made: the set-up that wrote it kept no "
           "record of its files. Remove the folder if nothing in it is yours, then run set-up again, or name a new or "
           "empty folder with VORLUNE_LLAMA_PREFIX\n",
       Outcome::LeftAsItWas},
      {"a file of the user's",
       inCache,
       [&] {
         fs::remove_all(inCache);
         writeFile(inCache, "mine");
       },
       1, "setup: " + inCache.string() + " is not a folder" + replaceRefused, Outcome::LeftAsItWas},
      {"a folder of the user's beside the cache's own build", cache() / "deps/mine", [&] { mine(cache() / "deps/mine"); },
       1, "setup: " + (cache() / "deps/mine").string() + " holds \"lib/libllama.so\", which set-up did not put there" +
           notPutThere, Outcome::LeftAsItWas},
      {"the user's own files where set-up writes, and no record or mark",
       given,
       [&] {
         fs::remove_all(given);
         fs::create_directories(given / "include");
         fs::create_directories(given / "lib");
         writeFile(given / "include/llama.h", "my own llama.h");
         writeFile(given / "lib/libllama.a", "my own libllama.a");
       },
       1, "setup: " + given.string() + " holds \"include/llama.h\"" + whereItWrites, Outcome::LeftAsItWas},
      {"a llama.cpp install of the user's", given, [&] { mine(given); }, 1,
       "setup: " + given.string() + " holds \"lib/libllama.so\", which set-up did not put there" + notPutThere,
       Outcome::LeftAsItWas},
      {"a folder of the user's, and no record", given, [&] {
         fs::remove_all(given);
         fs::create_directories(given / "sub");
       }, 1, "setup: " + given.string() + " holds \"sub\", which set-up did not put there" + notPutThere,
       Outcome::LeftAsItWas},
      {"one file of the user's among set-up's, and no record", given, [&] {
         fs::remove(given / record);
         fs::remove(given / ".complete");
         writeFile(given / "notes.txt", "mine");
       }, 1, "setup: " + given.string() + " holds \"notes.txt\", which set-up did not put there" + notPutThere,
       Outcome::LeftAsItWas},
      {"the user's own files in a folder set-up filled", given, [&] { usersFilesIn(given); }, 0,
       "setup: llama.cpp ready\n", Outcome::Whole, [&] { usersFilesKept(given); }},
      {"a file of the user's where set-up writes its build",
       given,
       [&] {
         fs::remove(given / ".complete");
         unrecord(given, "source-commit");
         writeFile(given / "source-commit", "my own commit");
       },
       1, "setup: " + given.string() + " holds \"source-commit\"" + whereItWrites, Outcome::LeftAsItWas},
      {"a link of the user's where set-up made a folder",
       given,
       [&] {
         fs::remove(given / ".complete");
         fs::remove_all(given / "include");
         fs::create_directories(path() / "my-headers");
         fs::create_directory_symlink(path() / "my-headers", given / "include");
       },
       1, "setup: " + given.string() + " holds \"include\"" + whereItWrites, Outcome::LeftAsItWas,
       [&] { EXPECT_TRUE(fs::is_empty(path() / "my-headers")); }},
      {"a record's last line left unfinished, naming a file of the user's",
       given,
       [&] {
         fs::remove(given / ".complete");
         writeFile(given / "include/ll", "my own file");
         std::ofstream(given / record, std::ios::app) << "include/ll";
       },
       0, "setup: llama.cpp ready\n", Outcome::Whole,
       [&] { EXPECT_EQ(readFile(given / "include/ll"), "my own file"); }},
      {"a link of the user's where set-up makes a folder, in a folder whose record lists none",
       given,
       [&] {
         fs::remove_all(given);
         fs::create_directories(given / "my-notes");
         writeFile(given / record, "my-notes/\n");
         fs::create_directories(path() / "my-headers");
         writeFile(path() / "my-headers/llama.h", "my own llama.h");
         fs::create_directory_symlink(path() / "my-headers", given / "include");
       },
       1, "setup: " + given.string() + " holds \"include\"" + whereItWrites, Outcome::LeftAsItWas,
       [&] { EXPECT_EQ(readFile(path() / "my-headers/llama.h"), "my own llama.h"); }},
      {"a link of the user's named as set-up's record",
       given,
       [&] {
         fs::remove_all(given);
         fs::create_directories(given);
         writeFile(path() / "my-list", "my line\nmy unfinished line");
         fs::create_symlink(path() / "my-list", given / record);
       },
       1, "setup: " + given.string() + " holds \"" + record + "\"" + whereItWrites, Outcome::LeftAsItWas,
       [&] { EXPECT_EQ(readFile(path() / "my-list"), "my line\nmy unfinished line"); }},
      {"a folder set-up left after a failed copy", given, [&] { fs::remove(given / ".complete"); }, 0,
       "setup: llama.cpp ready\n", Outcome::Whole},
      {"an empty folder", given, emptyFolder, 0, "setup: llama.cpp ready\n", Outcome::Whole},
      {"a link to an empty folder",
       given,
       [&] {
         fs::remove_all(given);
         fs::remove_all(elsewhere);
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, given);
       },
       0, "setup: llama.cpp ready\n", Outcome::Whole,
       [&] {
         EXPECT_TRUE(fs::is_symlink(given)) << "the link was replaced";
         EXPECT_TRUE(fs::exists(elsewhere / ".complete")) << "the build is not where the link points";
       }},
      {"a link to nothing",
       given,
       [&] {
         fs::remove_all(given);
         fs::remove_all(elsewhere);
         fs::create_directory_symlink(elsewhere, given);
       },
       1, "setup: " + given.string() + " is a link to " + elsewhere.string() + ", which does not exist", 
       Outcome::LeftAsItWas},
  };
  // Each row starts from a prefix that set-up built, copied from one build rather than built again:
  // its record names paths relative to the folder.
  const fs::path built = path() / "built-once";
  ASSERT_EQ(run({(kSource / "scripts/setup").string()}, {{"VORLUNE_LLAMA_PREFIX", built.string()}}).status, 0);
  for (const Row& row : rows) {
    if (row.prefix.string().starts_with(cache().string() + "/") != (place == Place::TheCachesOwnFolder)) continue;
    SCOPED_TRACE(row.name);
    const EnvironmentChanges prefixed{{"VORLUNE_LLAMA_PREFIX", row.prefix.string()}};
    fs::remove_all(row.prefix);
    fs::create_directories(row.prefix.parent_path());
    fs::copy(built, row.prefix, fs::copy_options::recursive);
    row.arrange();
    // Of a folder, or of a file or a link to nothing in its place.
    auto snapshot = [&] {
      if (fs::is_directory(row.prefix)) return snapshotTree(row.prefix);
      const bool link = fs::is_symlink(row.prefix);
      return std::map<std::string, std::string>{{"", link ? "link -> " + fs::read_symlink(row.prefix).string()
                                                            : readFile(row.prefix)}};
    };
    const auto before = snapshot();
    const auto inode = fs::exists(row.prefix) ? inodeOf(row.prefix) : 0;
    Finished setup = run({(kSource / "scripts/setup").string()}, prefixed);
    EXPECT_EQ(setup.status, row.status) << setup.output;
    EXPECT_TRUE(contains(setup.output, row.said)) << setup.output;
    if (row.outcome == Outcome::Whole) {
      expectWhole(row.prefix);
      if (inode != 0) {
        EXPECT_EQ(inodeOf(row.prefix), inode) << "the folder was replaced, not filled";
      }
    } else {
      EXPECT_EQ(snapshot(), before);
      EXPECT_FALSE(contains(setup.output, "building llama.cpp")) << setup.output;
    }
    row.alsoCheck();
  }
}

// A file the user puts in the prefix, or in its place, while llama.cpp builds stops set-up before it
// copies: it names the file and leaves it, and the folder, as the user left them.
TEST_F(SetupFromScratch, SetupStopsForAFilePutInThePrefixWhileItBuilds) {
  const fs::path given = path() / "given-build";
  const fs::path started = path() / "download-started";
  const fs::path release = path() / "download-released";
  const EnvironmentChanges prefixed{{"VORLUNE_LLAMA_PREFIX", given.string()}};
  struct Row {
    const char* name;
    bool filledBefore;  // by a set-up, whose build is then no longer whole
    const char* file;   // empty: in the prefix's place, where no folder was
    std::string said;
  };
  const Row rows[] = {
      {"no folder yet", false, "",
       "setup: " + given.string() +
           " is not a folder, and set-up would replace it: name a new or empty folder with VORLUNE_LLAMA_PREFIX\n"},
      {"an empty folder", false, "notes.txt",
       "setup: " + given.string() +
           " holds \"notes.txt\", which set-up did not put there: name a new or empty folder with "
           "VORLUNE_LLAMA_PREFIX\n"},
      {"a folder set-up filled", true, "include/mine.h",
       "setup: " + given.string() +
           " holds \"include/mine.h\", which set-up did not put there, where it writes its build: move it, or name a "
           "new or empty folder with VORLUNE_LLAMA_PREFIX\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(given);
    fs::remove(started);
    fs::remove(release);
    const bool inPlace = std::string(row.file).empty();
    if (!inPlace) fs::create_directories(given);
    if (row.filledBefore) {
      ASSERT_EQ(run({(kSource / "scripts/setup").string()}, prefixed).status, 0);
      fs::remove(given / ".complete");
    }
    EnvironmentChanges held = prefixed;
    held.emplace_back("STANDIN_NPM_STARTED", started.string());
    held.emplace_back("STANDIN_NPM_WAIT_FOR", release.string());
    Running setup = start({(kSource / "scripts/setup").string()}, held);
    ASSERT_TRUE(waitFor([&] { return fs::exists(started) || hasEnded(setup); })) << readFile(setup.capture);
    ASSERT_TRUE(fs::exists(started)) << readFile(setup.capture);
    writeFile(inPlace ? given : given / row.file, "mine");
    const auto before = inPlace ? std::map<std::string, std::string>{} : snapshotTree(given);
    writeFile(release, "");
    Finished done = finish(setup);
    EXPECT_EQ(done.status, 1) << done.output;
    EXPECT_TRUE(contains(done.output, "setup: building llama.cpp ... done (")) << done.output;
    EXPECT_TRUE(contains(done.output, row.said)) << done.output;
    EXPECT_FALSE(contains(done.output, "copying the build")) << done.output;
    if (inPlace) {
      EXPECT_EQ(readFile(given), "mine");
    } else {
      EXPECT_EQ(snapshotTree(given), before);
    }
  }
}

// Stands in for rm and rmdir. Its STANDIN_REMOVAL_KILL_AT-th call as STANDIN_REMOVAL_TOOL on a path
// below STANDIN_REMOVAL_UNDER, counted in the file STANDIN_REMOVAL_COUNT, kills its whole process
// group as soon as it has removed what it was given, as a closed terminal ends a script and all it
// started: before the script can write down that it is gone.
constexpr const char* kKillingRemoval =
    "#!/bin/sh\n"
    "\"/bin/$(basename \"$0\")\" \"$@\"; status=$?\n"
    "if [ -n \"${STANDIN_REMOVAL_KILL_AT:-}\" ] && [ \"$(basename \"$0\")\" = \"$STANDIN_REMOVAL_TOOL\" ]; then\n"
    "  for a; do\n"
    "    case $a in \"$STANDIN_REMOVAL_UNDER\"/*)\n"
    "      echo removal >> \"$STANDIN_REMOVAL_COUNT\"\n"
    "      [ \"$(wc -l < \"$STANDIN_REMOVAL_COUNT\")\" -lt \"$STANDIN_REMOVAL_KILL_AT\" ] || kill -KILL 0\n"
    "      break;;\n"
    "    esac\n"
    "  done\n"
    "fi\n"
    "exit $status\n";

// A rebuild killed at any point while it takes its earlier build out of a folder it filled, which
// also holds the user's own files and lacks a library the user deleted, or while it takes back a
// copy that failed on a full disk: its record names at most the one path it was removing, and the
// next set-up still knows the folder as its own, builds it again and keeps the user's files. The
// kill comes just after the first removal, then the second, and so on, until a rebuild runs through;
// removals of files and of folders, and those after a failed copy, are tests of their own, to share
// a busy machine's time.
class ARebuildKilled : public SetupFromScratch {
 protected:
  enum class Copy { Succeeds, FailsOnAFullDisk };
  // `tool` removes at least `removals` paths in a rebuild of the look-alike's prefix.
  void killedAtEachRemovalIsRebuiltByTheNext(const std::string& tool, int removals, Copy copy) const;
};

TEST_F(ARebuildKilled, WhileItRemovesItsFilesIsRebuiltByTheNext) {
  killedAtEachRemovalIsRebuiltByTheNext("rm", 13, Copy::Succeeds);
}
TEST_F(ARebuildKilled, WhileItRemovesItsFoldersIsRebuiltByTheNext) {
  killedAtEachRemovalIsRebuiltByTheNext("rmdir", 6, Copy::Succeeds);
}
TEST_F(ARebuildKilled, WhileItTakesBackAFailedCopyIsRebuiltByTheNext) {
  killedAtEachRemovalIsRebuiltByTheNext("rm", 20, Copy::FailsOnAFullDisk);
}

void ARebuildKilled::killedAtEachRemovalIsRebuiltByTheNext(const std::string& tool, int removals, Copy copy) const {
  const fs::path given = path() / "given-build";
  const fs::path count = path() / "removals";
  const EnvironmentChanges prefixed{{"VORLUNE_LLAMA_PREFIX", given.string()}};
  ASSERT_EQ(run({(kSource / "scripts/setup").string()}, prefixed).status, 0);
  fs::create_directories(given / "my-notes");
  writeFile(given / "models/my-model.gguf", "my own model");
  writeFile(given / "my-notes/today.txt", "my own notes");
  useStandIn("rm", kKillingRemoval);
  useStandIn("rmdir", kKillingRemoval);
  useHoldingStandIn("cp");
  bool ranThrough = false;
  int killAt = 1;
  for (; killAt <= 100 && !ranThrough; ++killAt) {
    SCOPED_TRACE("killed at removal " + std::to_string(killAt));
    // Its build is no longer whole: the user deleted a library.
    fs::remove(given / "lib/libllama.a");
    writeFile(count, "");
    EnvironmentChanges killing = prefixed;
    killing.insert(killing.end(), {{"STANDIN_REMOVAL_KILL_AT", std::to_string(killAt)},
                                   {"STANDIN_REMOVAL_TOOL", tool},
                                   {"STANDIN_REMOVAL_UNDER", given.string()},
                                   {"STANDIN_REMOVAL_COUNT", count.string()}});
    if (copy == Copy::FailsOnAFullDisk) killing.emplace_back("STANDIN_CP_FULL_AT", "lib/libllama.a");
    Running rebuild = start({(kSource / "scripts/setup").string()}, killing, "killed-output", {}, true);
    Finished killed = finish(rebuild);
    ranThrough = killed.status != 128 + SIGKILL;
    // So that a file the user puts at any other of those paths is the user's.
    if (ranThrough) {
      EXPECT_EQ(recordedButGone(given), std::vector<std::string>{});
    } else {
      EXPECT_LE(recordedButGone(given).size(), 1u) << ::testing::PrintToString(recordedButGone(given));
    }
    if (killed.status != 0) {
      ASSERT_EQ(killed.status, ranThrough ? 1 : 128 + SIGKILL) << killed.output;
      Finished next = run({(kSource / "scripts/setup").string()}, prefixed);
      ASSERT_EQ(next.status, 0) << next.output;
      EXPECT_TRUE(contains(next.output, "setup: llama.cpp ready\n")) << next.output;
    }
    expectWhole(given);
    EXPECT_EQ(readFile(given / "models/my-model.gguf"), "my own model");
    EXPECT_EQ(readFile(given / "my-notes/today.txt"), "my own notes");
  }
  EXPECT_TRUE(ranThrough) << "every rebuild was killed";
  EXPECT_GT(killAt, removals) << "a rebuild ran through without removing the earlier build";
}

// A folder of the user's named as the cache: set-up removes or writes over nothing of theirs, even
// where its own logs and work folders go, and refuses before any step where it would have to. A
// cache an earlier set-up made, which kept no record, keeps working; the work folders set-up's
// record lists (a killed set-up's) go.
TEST_F(SetupFromScratch, SetupWritesOverNothingOfTheUsersInItsCache) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> files;  // below the cache
    int status;
    std::string said;
    std::vector<std::string> gone;  // of the files, those set-up removes
  };
  const std::string killedWork = "work/node-llama-cpp-3.22.3.Ki1led";
  const Row rows[] = {
      {"control: a new cache", {}, 0, "setup: llama.cpp ready\n", {}},
      {"the user's folder, with work and logs of their own",
       {{"work/node-llama-cpp-fork/README", "my fork"},
        {"work/node-llama-cpp-3.22.3.oldv01/notes.txt", "mine"},
        {"logs/llama-build.log", "my build log"},
        {"logs/packages.log", "my packages"}},
       0,
       "setup: llama.cpp ready\n",
       {}},
      {"a log of the user's where set-up writes its own",
       {{"logs/setup/llama-build.log", "my build log"}},
       1,
       "setup: " + cache().string() +
           "/logs/setup/llama-build.log is not a log set-up wrote, and set-up would write over it: move it, or name "
           "another cache with VORLUNE_CACHE\n",
       {}},
      {"a cache an earlier set-up made, with its work folder",
       {{"setup.lock", ""},
        {"logs/llama-build.log", "an earlier set-up's log"},
        {"work/node-llama-cpp-3.22.3.AbC123/npm/package.json", "{}"}},
       0,
       "setup: left " + cache().string() +
           "/work/node-llama-cpp-3.22.3.AbC123 as it is: an earlier set-up may have built llama.cpp there, but kept "
           "no record of it; remove it if nothing in it is yours\n",
       {}},
      {"a file where set-up keeps its logs",
       {{"logs", "my logs"}},
       1,
       "setup: cannot write to " + cache().string() + "/logs/setup, where set-up keeps its logs: " + cache().string() +
           "/logs is not a folder; move what is there, or name a folder of your own with VORLUNE_CACHE\n",
       {}},
      {"a file where set-up builds",
       {{"work", "my work"}},
       1,
       "setup: cannot write to " + cache().string() + "/work, where set-up builds llama.cpp: " + cache().string() +
           "/work is not a folder; move what is there, or name a folder of your own with VORLUNE_CACHE\n",
       {}},
      {"a work folder a killed set-up left",
       {{"work/.vorlune-setup-record", "node-llama-cpp-3.22.3.Ki1led/\n"},
        {killedWork + "/npm/package.json", "{}"},
        {"work/node-llama-cpp-fork/README", "my fork"}},
       0,
       "setup: llama.cpp ready\n",
       {killedWork + "/npm/package.json", killedWork + "/npm", killedWork}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(cache());
    fs::create_directories(cache());
    for (const auto& [file, content] : row.files) {
      fs::create_directories((cache() / file).parent_path());
      writeFile(cache() / file, content);
    }
    const auto before = snapshotTree(cache());
    Finished setup = run({(kSource / "scripts/setup").string()});
    EXPECT_EQ(setup.status, row.status) << setup.output;
    EXPECT_TRUE(contains(setup.output, row.said)) << setup.output;
    const auto after = snapshotTree(cache());
    for (const auto& [file, description] : before) {
      if (std::find(row.gone.begin(), row.gone.end(), file) != row.gone.end()) {
        EXPECT_EQ(after.count(file), 0u) << file;
      } else if (file != "work/.vorlune-setup-record") {
        EXPECT_EQ(after.count(file) ? after.at(file) : "<gone>", description) << file;
      }
    }
    if (row.status == 0) {
      expectWhole(namedPrefix());
      // Its records list no log it did not write, and nothing that is gone: a user's file there later
      // is the user's.
      EXPECT_FALSE(contains(readFile(cache() / "logs/setup/.vorlune-setup-record"), "packages.log"));
      for (const char* folder : {"work", "logs/setup"})
        EXPECT_EQ(recordedButGone(cache() / folder), std::vector<std::string>{}) << folder;
      // A record that lists nothing goes once alone.
      const fs::path work = cache() / "work";
      EXPECT_FALSE(fs::exists(work / ".vorlune-setup-record") && std::distance(fs::directory_iterator(work), {}) == 1);
    } else {
      EXPECT_FALSE(contains(setup.output, "building llama.cpp")) << setup.output;
    }
  }
}

// A prefix that is a mount point (a disk of its own) cannot be removed or renamed over: set-up
// fills it where it is.
TEST_F(SetupFromScratch, SetupFillsAMountPointWhereItIs) {
  const fs::path mounted = path() / "mounted";
  fs::create_directories(mounted);
  std::vector<std::string> argv = inOwnMountNamespace();
  if (argv.empty()) GTEST_SKIP() << "this account may not make a mount namespace of its own";
  argv.insert(argv.end(), {"/bin/sh", "-c",
                           "mount -t tmpfs vorlune-test \"$1\" || exit 90\n"
                           "\"$0\"; status=$?\n"
                           "[ -f \"$1/.complete\" ] && [ -f \"$1/lib/libllama.a\" ] && mountpoint -q \"$1\" &&\n"
                           "  echo 'the build fills the mount point'\n"
                           "exit $status\n",
                           (kSource / "scripts/setup").string(), mounted.string()});
  Finished setup = run(argv, {{"VORLUNE_LLAMA_PREFIX", mounted.string()}});
  ASSERT_NE(setup.status, 90) << "cannot mount here: " << setup.output;
  EXPECT_EQ(setup.status, 0) << setup.output;
  EXPECT_TRUE(contains(setup.output, "the build fills the mount point\n")) << setup.output;
}

// A copy that fills the disk for real, where set-up's record cannot be rewritten once the copy has
// failed: set-up stops taking its files back as soon as it cannot write down what it removed, and
// says so, its record naming at most the path it removed last. Once the disk has room again, the next
// set-up takes the rest back and builds a whole prefix.
TEST_F(SetupFromScratch, SetupStopsTakingBackACopyThatFillsTheDisk) {
  const fs::path small = path() / "small-disk";
  fs::create_directories(small);
  struct Row {
    const char* name;
    fs::path prefix;
    std::string filling;  // where set-up copies
  };
  const Row rows[] = {
      {"control: a new prefix, staged beside it", small / "llama", (small / "llama").string() + ".partial."},
      {"a folder that is there: the disk itself", small, small.string() + ": "},
  };
  std::vector<std::string> namespaced = inOwnMountNamespace();
  if (namespaced.empty()) GTEST_SKIP() << "this account may not make a mount namespace of its own";
  // Room for the record and a few of the look-alike's files: its headers and data take a page each.
  // After the first set-up the script counts the entries of set-up's records there that name nothing.
  namespaced.insert(namespaced.end(),
                    {"/bin/sh", "-c",
                     "mount -t tmpfs -o size=16k vorlune-test \"$1\" || exit 90\n"
                     "\"$0\"; status=$? gone=0\n"
                     "for record in \"$2/.vorlune-setup-record\" \"$2\".partial.*/.vorlune-setup-record; do\n"
                     "  [ -f \"$record\" ] || continue\n"
                     "  while IFS= read -r entry; do\n"
                     "    [ -e \"${record%/*}/$entry\" ] || gone=$((gone + 1))\n"
                     "  done < \"$record\"\n"
                     "done\n"
                     "echo \"set-up 1: status $status, recorded but gone: $gone\"\n"
                     "mount -o remount,size=4m \"$1\"\n"
                     "\"$0\"; status=$? staged=$(ls -d \"$2\".partial.* 2>/dev/null)\n"
                     "[ -f \"$2/.complete\" ] && marked=yes || marked=no\n"
                     "echo \"set-up 2: status $status, marked complete: $marked, staged [$staged]\"\n",
                     (kSource / "scripts/setup").string(), small.string()});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(cache());
    std::vector<std::string> argv = namespaced;
    argv.push_back(row.prefix.string());
    Finished setup = run(argv, {{"VORLUNE_LLAMA_PREFIX", row.prefix.string()}});
    ASSERT_NE(setup.status, 90) << "cannot mount here: " << setup.output;
    EXPECT_TRUE(contains(setup.output, "set-up 1: status 1, recorded but gone: 0\n") ||
                contains(setup.output, "set-up 1: status 1, recorded but gone: 1\n"))
        << setup.output;
    EXPECT_TRUE(contains(setup.output, "No space left on device")) << setup.output;
    EXPECT_TRUE(contains(setup.output, "stopped taking set-up's files back from " + row.filling)) << setup.output;
    EXPECT_FALSE(contains(setup.output, "records.bash")) << "a bare shell error: " << setup.output;
    EXPECT_TRUE(contains(setup.output, "set-up 2: status 0, marked complete: yes, staged []\n")) << setup.output;
  }
}

// However the prefix is spelt in VORLUNE_LLAMA_PREFIX, set-up builds into that folder, and the
// folders it names after the prefix lie beside it.
TEST_F(SetupFromScratch, SetupTakesThePrefixInAnySpelling) {
  const fs::path prefix = path() / "spelt" / "llama";
  struct Row {
    const char* name;
    std::string spelling;
    fs::path from;  // the working directory
  };
  const Row rows[] = {
      {"control: as it is", prefix.string(), {}},
      {"with a trailing slash, as tab completion writes it", prefix.string() + "/", {}},
      {"ending in /.", prefix.string() + "/.", {}},
      {"relative to the current folder", "llama", path() / "spelt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(path() / "spelt");
    fs::create_directories(path() / "spelt");
    Running setup =
        start({(kSource / "scripts/setup").string()}, {{"VORLUNE_LLAMA_PREFIX", row.spelling}}, "output", row.from);
    Finished done = finish(setup);
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_TRUE(contains(done.output, "into " + prefix.string() + "\n")) << done.output;
    expectWhole(prefix);
    EXPECT_EQ(std::distance(fs::directory_iterator(path() / "spelt"), {}), 2) << "the prefix and its lock file only";
  }
}

// An account that may only read a cache holding a whole build (another account's, named with
// VORLUNE_CACHE, or one made read-only) reuses it. Where set-up would have to write, it says so,
// and names first the Debian packages that are missing, which the user must install.
TEST_F(SetupFromScratch, AReadOnlyCacheServesAnotherAccount) {
  const fs::path prefix = namedPrefix();
  ASSERT_EQ(run({(kSource / "scripts/setup").string()}).status, 0);
  const std::vector<std::string> argv = setupAsAnotherAccount();
  struct Row {
    const char* name;
    bool prefixWhole;
    const char* missingPackage;  // nullptr: none
    int status;
    std::vector<std::string> said;
  };
  const std::string cannotWrite = "setup: cannot write to " + cache().string() +
                                  ", the dependency cache where set-up keeps its logs and work: this account may only "
                                  "read it";
  const Row rows[] = {
      {"control: a whole build is reused", true, nullptr, 0,
       {"setup: reusing cached llama.cpp build at " + prefix.string() + "\n"}},
      {"a package missing: set-up names it and how to install it",
       true,
       "xdotool",
       1,
       {"setup: missing Debian packages: xdotool\n",
        "setup: to install the missing Debian packages, run as root: apt-get update && apt-get install -y "
        "--no-install-recommends xdotool\n",
        cannotWrite}},
      {"no build: set-up says it cannot write", false, nullptr, 1, {cannotWrite}},
  };
  const bool asRoot = ::geteuid() == 0;
  // Not root: this account's own writes to the cache's folders are taken away for the run.
  auto cacheWritable = [&](bool writable) {
    if (asRoot) return;
    const auto change = writable ? fs::perm_options::add : fs::perm_options::remove;
    fs::permissions(cache(), fs::perms::owner_write, change);
    for (const auto& entry : fs::recursive_directory_iterator(cache()))
      if (entry.is_directory() && !entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_write, change);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.prefixWhole) fs::remove_all(prefix);
    standInPackagesPresent();
    if (row.missingPackage) standInPackageMissing(row.missingPackage);
    cacheWritable(false);
    Finished setup = run(argv);
    cacheWritable(true);
    EXPECT_EQ(setup.status, row.status) << setup.output;
    for (const std::string& part : row.said) EXPECT_TRUE(contains(setup.output, part)) << part << "\n" << setup.output;
    EXPECT_FALSE(contains(setup.output, "Permission denied")) << setup.output;
    EXPECT_FALSE(contains(setup.output, "must not run here")) << setup.output;
    if (row.prefixWhole) expectWhole(prefix);
  }
}

// Set-up needing a Debian package while another package manager holds its lock (the machine's
// automatic upgrades, another account's set-up) waits for it, saying so once, then installs. It
// gives up after VORLUNE_PACKAGE_LOCK_WAIT seconds in all, naming the lock and what holds it. A lock
// that no other process holds (one this account may not open) is no reason to wait. apt-get's
// stand-in answers in German unless set-up asks for its messages in English.
TEST_F(SetupFromScratch, SetupWaitsForAnotherPackageManager) {
  linkBuiltPrefix(namedPrefix());
  standInPackageMissing("xdotool");
  // sudo, for an account that is not root, only runs the command.
  useStandIn("sudo", "#!/bin/sh\n[ \"$1\" = -v ] && exit 0\nexec \"$@\"\n");
  const fs::path calls = path() / "apt-get-calls";
  const std::string installing = "setup: installing 1 Debian packages ... ";
  const std::string frontEnd = "Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)";
  const std::string lists = "Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)";
  const std::string olderApt = "Could not get lock /var/lib/dpkg/lock-frontend - open (11: Resource temporarily unavailable)";
  const std::string denied = "Could not get lock /var/lib/apt/lists/lock - open (13: Permission denied)";
  const auto waitsFor = [&](const std::string& lock) {
    return installing + "waiting for another package manager to finish: " + lock + "\n" + installing + "done (";
  };
  constexpr int kAlways = 1000;
  struct Row {
    const char* name;
    int updateHeld;    // how many calls of the update find the lock held
    int installHeld;   // and of the install
    std::string lock;  // apt-get's words for it
    EnvironmentChanges environment;
    int status;
    std::string said;       // nothing else says that set-up waits
    std::string installs;   // how often the install runs; empty: not checked
  };
  const Row rows[] = {
      {"control: no other package manager", 0, 0, "", {}, 0, installing + "done (", "1"},
      {"the package lists' lock held during the update", 2, 0, lists, {}, 0, waitsFor(lists), "1"},
      {"dpkg's front-end lock held during the install", 0, 2, frontEnd, {}, 0, waitsFor(frontEnd), "3"},
      {"an older apt's words for a held lock", 0, 2, olderApt, {}, 0, waitsFor(olderApt), "3"},
      {"the user's language is German", 0, 2, frontEnd, {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}}, 0,
       waitsFor(frontEnd), "3"},
      {"held during the update, then the install: one wait, said once", 2, 2, frontEnd, {}, 0, waitsFor(frontEnd), "3"},
      {"no waiting allowed", 0, 2, frontEnd, {{"VORLUNE_PACKAGE_LOCK_WAIT", "0"}}, 100,
       "  | gave up waiting for another package manager after 0 s: " + frontEnd + "\n", "1"},
      // Each call with a bound of its own would let the install wait again.
      {"one bound for the update and the install", 1, kAlways, frontEnd, {{"VORLUNE_PACKAGE_LOCK_WAIT", "5"}}, 100,
       "  | gave up waiting for another package manager after 5 s: " + frontEnd + "\n", "1"},
      // Not a number in octal, so read as octal it would stop set-up.
      {"a bound with a leading zero is decimal", 0, 2, frontEnd, {{"VORLUNE_PACKAGE_LOCK_WAIT", "00000000900"}}, 0,
       waitsFor(frontEnd), "3"},
      {"an empty bound is the default", 0, 2, frontEnd, {{"VORLUNE_PACKAGE_LOCK_WAIT", ""}}, 0, waitsFor(frontEnd), "3"},
      {"a bound past a day", 0, 2, frontEnd, {{"VORLUNE_PACKAGE_LOCK_WAIT", "86401"}}, 1,
       "setup: VORLUNE_PACKAGE_LOCK_WAIT must be a whole number of seconds up to 86400 (a day), not \"86401\"\n", ""},
      {"a bound past what a shell's number holds", 0, 2, frontEnd,
       {{"VORLUNE_PACKAGE_LOCK_WAIT", "9223372036854775808"}}, 1,
       "setup: VORLUNE_PACKAGE_LOCK_WAIT must be a whole number of seconds up to 86400 (a day), not "
       "\"9223372036854775808\"\n",
       ""},
      {"a lock this account may not open", kAlways, 0, denied, {}, 100, "  | E: " + denied + "\n", "0"},
      {"a wait that is not a number of seconds", 0, 2, frontEnd, {{"VORLUNE_PACKAGE_LOCK_WAIT", "15m"}}, 1,
       "setup: VORLUNE_PACKAGE_LOCK_WAIT must be a whole number of seconds up to 86400 (a day), not \"15m\"\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(calls);
    useStandIn("apt-get",
               "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n"
               "case $1 in update) held=" + std::to_string(row.updateHeld) + ";; *) held=" +
               std::to_string(row.installHeld) + ";; esac\n"
               "if [ $(grep -c \"^$1\" '" + calls.string() + "') -le $held ]; then\n"
               "  if [ \"$LC_ALL\" = C ]; then echo 'E: " + row.lock + "' >&2\n"
               "  else echo 'E: Sperre konnte nicht erlangt werden' >&2; fi\n"
               "  exit 100\nfi\n");
    Finished setup = run({(kSource / "scripts/setup").string()}, row.environment);
    EXPECT_EQ(setup.status, row.status) << setup.output;
    EXPECT_TRUE(contains(setup.output, row.said)) << setup.output;
    // A bound set-up refuses is its first word.
    if (row.status == 1) {
      EXPECT_TRUE(setup.output.starts_with(row.said)) << setup.output;
    }
    EXPECT_FALSE(contains(setup.output, "value too great")) << setup.output;
    if (!contains(row.said, "waiting for")) {
      EXPECT_FALSE(contains(setup.output, "waiting for")) << setup.output;
    }
    const std::string saysItWaits = "waiting for another package manager to finish";
    const size_t waits = setup.output.find(saysItWaits);
    if (waits != std::string::npos) {
      EXPECT_EQ(setup.output.find(saysItWaits, waits + 1), std::string::npos) << "said more than once";
    }
    const std::string called = readFile(calls);
    if (!row.installs.empty()) {
      size_t installs = 0;
      for (size_t at = called.find("install -y"); at != std::string::npos; at = called.find("install -y", at + 1))
        ++installs;
      EXPECT_EQ(std::to_string(installs), row.installs) << called;
    }
    if (row.status == 0) {
      EXPECT_TRUE(called.starts_with("update\n") && called.ends_with("\ninstall -y --no-install-recommends xdotool\n"))
          << called;
    }
  }
}

// An account that is not root and has no sudo (a Debian install with a root password has none), or
// whose sudo gives it no rights, is told that installing the missing packages needs root, and how.
TEST_F(SetupFromScratch, WithoutRootRightsSetupSaysWhatRootMustInstall) {
  standInPackageMissing("xdotool");
  // Every program of the PATH but sudo.
  const fs::path tools = path() / "tools-without-sudo";
  fs::create_directories(tools);
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      const fs::path link = tools / entry.path().filename();
      if (entry.path().filename() != "sudo" && !fs::exists(fs::symlink_status(link)))
        fs::create_symlink(entry.path(), link);
    }
  }
  fs::permissions(tools, fs::perms(0755));
  const std::vector<std::string> argv = setupAsAnotherAccount();
  // A cache that account may write, so that set-up goes on to ask sudo.
  const fs::path theirCache = path() / "their-cache";
  fs::create_directories(theirCache);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirCache.c_str(), 61740, 61740), 0);
  }
  const std::string install = "run as root: apt-get update && apt-get install -y --no-install-recommends xdotool; "
                              "then run set-up again\n";
  struct Row {
    const char* name;
    const char* sudo;  // the stand-in's script; nullptr: no sudo
    std::string said;
  };
  const Row rows[] = {
      {"no sudo", nullptr,
       "setup: installing the missing Debian packages needs root or sudo, and this account has no sudo: " + install},
      {"a sudo that gives no rights",
       "#!/bin/sh\necho 'Sorry, user 61740 may not run sudo on this machine.' >&2\nexit 1\n",
       "setup: installing the missing Debian packages needs root, which sudo did not give this account: " + install},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(fakes() / "sudo");
    if (row.sudo) useStandIn("sudo", row.sudo);
    Finished setup =
        run(argv, {{"PATH", fakes().string() + ":" + tools.string()}, {"VORLUNE_CACHE", theirCache.string()}});
    EXPECT_EQ(setup.status, 1) << setup.output;
    EXPECT_TRUE(contains(setup.output, row.said)) << setup.output;
    EXPECT_FALSE(contains(setup.output, "command not found")) << setup.output;
    EXPECT_FALSE(contains(setup.output, "must not run here")) << setup.output;
  }
}

// Set-up waits only for a lock another set-up holds. A lock that cannot be taken at all is reported
// as itself, and no prefix's lock file is another's lock, so no set-up ever waits on itself.
TEST_F(SetupFromScratch, SetupWaitsOnlyForALockAnotherHolds) {
  struct Row {
    const char* name;
    std::string flock;  // a stand-in's script; empty: the real flock
    EnvironmentChanges environment;
    int status;
    std::string said;
  };
  const Row rows[] = {
      {"control: no other set-up", "", {}, 0, "setup: llama.cpp ready\n"},
      {"flock fails", "#!/bin/sh\necho 'flock: 3: No locks available' >&2\nexit 71\n", {}, 1,
       "setup: cannot lock " + cache().string() + "/setup.lock to take turns with other scripts: flock: 3: No locks "
       "available\n"},
      {"a prefix named like the cache's own lock", "", {{"VORLUNE_LLAMA_PREFIX", (cache() / "setup").string()}}, 0,
       "setup: llama.cpp ready\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(cache());
    fs::remove(fakes() / "flock");
    if (!row.flock.empty()) useStandIn("flock", row.flock);
    Running setup = start({(kSource / "scripts/setup").string()}, row.environment);
    waitFor([&] { return hasEnded(setup) || contains(readFile(setup.capture), "waiting for"); }, kSaysItWaits);
    if (!hasEnded(setup)) (void)setup.child->signal(SIGKILL);
    Finished done = finish(setup);
    EXPECT_EQ(done.status, row.status) << done.output;
    EXPECT_TRUE(contains(done.output, row.said)) << done.output;
    EXPECT_FALSE(contains(done.output, "waiting for")) << done.output;
  }
}

// The tests keep their work folders below the home whatever VORLUNE_CACHE says, so without HOME
// every script and the configure step stop at once, naming it, and make nothing at /. The scripts
// run from a clone whose build tools fail at once, so that a script which went on would fail here
// in seconds rather than build and test the whole tree.
TEST_F(NewUser, WithoutHomeEveryScriptSaysItIsNeeded) {
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    std::string said;
  };
  const fs::path clone = linkedClone("homeless-source");
  for (const char* name : {"cmake", "ctest"}) {
    writeFile(fakes() / name, "#!/bin/sh\necho \"$0 must not run here\" >&2\nexit 97\n");
    fs::permissions(fakes() / name, fs::perms::owner_all);
  }
  const std::string why = "HOME is not set: set it to your home folder, below which the tests keep their work folders";
  const Row rows[] = {
      {"set-up", {(clone / "scripts/setup").string()}, "setup: " + why},
      {"llama-prefix", {"/bin/bash", (clone / "scripts/llama-prefix").string()}, "llama-prefix: " + why},
      {"the demo", {(clone / "scripts/demo").string()}, "demo: " + why},
      {"the tests", {(clone / "scripts/test").string()}, "test: " + why},
      {"the fuzz runner", {(clone / "tests/fuzz/run-fuzzers").string()}, "run-fuzzers: " + why},
      {"the configure step",
       {VORLUNE_CMAKE, "-S", kSource.string(), "-B", (path() / "homeless").string(), "-G", VORLUNE_CMAKE_GENERATOR},
       why},
  };
  linkBuiltPrefix(namedPrefix());
  const bool rootHeldACache = fs::exists("/.cache/vorlune");
  for (const Row& row : rows) {
    for (bool cacheSet : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (cacheSet ? ", VORLUNE_CACHE set" : ", VORLUNE_CACHE unset"));
      EnvironmentChanges environment{{"HOME", std::nullopt}};
      if (!cacheSet) environment.emplace_back("VORLUNE_CACHE", std::nullopt);
      Finished ran = run(row.argv, environment);
      EXPECT_EQ(ran.status, 1) << ran.output;
      EXPECT_TRUE(contains(collapsedBlanks(ran.output), row.said)) << ran.output;
      EXPECT_FALSE(contains(ran.output, "unbound variable")) << ran.output;
      EXPECT_FALSE(contains(ran.output, "must not run here")) << ran.output;
    }
  }
  if (!rootHeldACache) {
    EXPECT_FALSE(fs::exists("/.cache/vorlune"));
  }
}

// With CDPATH exported (a common shell start-up line), a cd looks in its folders first and prints
// the folder it found, which a captured cd would take in as part of a path.
TEST_F(NewUser, TheScriptsFindTheSourceWhateverCdPathSays) {
  const std::optional<std::string> cdPaths[] = {std::nullopt, ".:/tmp", ".:" + home().string()};
  linkBuiltPrefix(namedPrefix());
  // What counts is the folder the scripts give cmake: the top-level CMakeLists.txt alone will do.
  const fs::path source = linkedClone("cdpath-source", Programs::LeftOut);
  int tree = 0;
  for (const auto& cdPath : cdPaths) {
    SCOPED_TRACE(cdPath.value_or("control: no CDPATH"));
    // Sourced by a relative path from the source folder, as the scripts source it.
    Finished sourced = run(
        {"/bin/bash", "-c", "cd \"$0\" && . scripts/build-tree.bash && echo \"[$build_tree_source]\"", source.string()},
        {{"CDPATH", cdPath}});
    EXPECT_EQ(sourced.status, 0) << sourced.output;
    EXPECT_TRUE(contains(sourced.output, "[" + source.string() + "]\n")) << sourced.output;
    const fs::path dir = path() / ("cdpath-" + std::to_string(tree++));
    Finished configured = run({"/bin/bash", "-c", "cd \"$0\" && . scripts/build-tree.bash && configure_tree \"$1\"",
                               source.string(), dir.string()},
                              {{"CDPATH", cdPath}});
    EXPECT_EQ(configured.status, 0) << configured.output;
    EXPECT_EQ(cacheEntry(dir, "CMAKE_HOME_DIRECTORY"), source.string());
  }
}

// A tree the scripts make treats warnings as errors, as the project's own builds do; a tree made by
// hand keeps the generator and the warnings it was made with, so the scripts never rebuild it all.
TEST_F(NewUser, TheScriptsConfigureATreeWithTheGeneratorItHas) {
  struct Row {
    const char* name;
    const char* madeWith;  // nullptr: no tree yet
    const char* expected;
    const char* warningsAreErrors;
  };
  const Row rows[] = {
      {"control: a new tree gets Ninja and warnings as errors", nullptr, "Ninja", "ON"},
      {"a tree made by cmake -S . -B build stays with Make and warnings", "Unix Makefiles", "Unix Makefiles", "OFF"},
      {"a Ninja tree stays with Ninja", "Ninja", "Ninja", "OFF"},
  };
  linkBuiltPrefix(namedPrefix());
  int tree = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = path() / ("generator-" + std::to_string(tree++));
    if (row.madeWith) {
      Finished made = run({VORLUNE_CMAKE, "-S", kSource.string(), "-B", dir.string(), "-G", row.madeWith});
      ASSERT_EQ(made.status, 0) << made.output;
    }
    Finished configured = withBuildTree("configure_tree \"$1\"", {dir.string()});
    EXPECT_EQ(configured.status, 0) << configured.output;
    EXPECT_EQ(cacheEntry(dir, "CMAKE_GENERATOR"), row.expected);
    EXPECT_EQ(cacheEntry(dir, "VORLUNE_WERROR"), row.warningsAreErrors);
    // What the compiler is given, not only what the cache says.
    const std::string commands = readFile(dir / "compile_commands.json");
    const size_t restorer = commands.find("restorer/main.cpp");
    ASSERT_NE(restorer, std::string::npos) << "no compile command for the restorer";
    const size_t command = commands.rfind("\"command\"", restorer);
    const std::string restorerCommand = commands.substr(command, commands.find('\n', command) - command);
    EXPECT_EQ(contains(restorerCommand, " -Werror "), std::string(row.warningsAreErrors) == "ON") << restorerCommand;
  }
}

// Two scripts started together on one build tree take turns: the second says that it waits and
// touches the tree only once the first is done, and a build the first left running when it was
// killed is part of it. Their build tool is a stand-in that holds the first until it is released,
// then fails.
TEST_F(NewUser, TwoScriptsOnOneTreeTakeTurns) {
  const fs::path clone = linkedClone("turns-source");
  linkBuiltPrefix(namedPrefix());
  const fs::path started = path() / "build-started";
  const fs::path release = path() / "build-released";
  writeFile(fakes() / "cmake", "#!/bin/sh\n: > '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                                   "' ]; do sleep 0.1; done\nexit 97\n");
  fs::permissions(fakes() / "cmake", fs::perms::owner_all);
  const std::string demo = (clone / "scripts/demo").string();
  const std::string tests = (clone / "scripts/test").string();
  const std::string fuzzers = (clone / "tests/fuzz/run-fuzzers").string();
  struct Row {
    const char* name;
    std::string first;
    bool firstKilled;  // with kill -9, once its build runs
    std::string second;
    std::string waiting;
  };
  const std::string build = " waiting for the other script using the build tree " + (clone / "build").string();
  const Row rows[] = {
      {"control: the demo twice", demo, false, demo, "demo:" + build},
      {"the demo, then the tests", demo, false, tests, "test:" + build},
      {"the tests, then the demo", tests, false, demo, "demo:" + build},
      {"the fuzz runner twice", fuzzers, false, fuzzers,
       "run-fuzzers: waiting for the other script using the build tree " + (clone / "build-fuzz").string()},
      {"the demo killed during its build, then the tests", demo, true, tests, "test:" + build},
      {"the tests killed during their build, then the demo", tests, true, demo, "demo:" + build},
  };
  // scripts/test refuses a home below /tmp, where the test folder lies.
  const ClosedFolder closed;
  const EnvironmentChanges closedHome{{"HOME", closed.path().string()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(started);
    fs::remove(release);
    Running one = start({row.first}, closedHome, "first-output");
    ASSERT_TRUE(waitFor([&] { return fs::exists(started) || hasEnded(one); })) << readFile(one.capture);
    ASSERT_TRUE(fs::exists(started)) << readFile(one.capture);
    fs::remove(started);
    if (row.firstKilled) {
      ASSERT_TRUE(one.child->signal(SIGKILL).ok());
      finish(one);
    }
    Running two = start({row.second}, closedHome, "second-output");
    const std::string waiting = row.waiting + " to finish\n";
    waitFor([&] { return contains(readFile(two.capture), waiting) || fs::exists(started) || hasEnded(two); },
            kSaysItWaits);
    EXPECT_TRUE(contains(readFile(two.capture), waiting)) << readFile(two.capture);
    EXPECT_FALSE(fs::exists(started)) << "the second script ran the build tool while the first held the tree";
    writeFile(release, "");
    finish(one);
    Finished second = finish(two);
    // Its turn came once the first had ended.
    EXPECT_TRUE(fs::exists(started)) << second.output;
  }
}

TEST_F(NewUser, TheScriptsRunAsManyJobsAsCMakeBuildParallelLevelSays) {
  struct Row {
    const char* name;
    std::optional<std::string> level;
    int status;
    std::string said;
  };
  Finished cpus = run({"/bin/sh", "-c", "nproc"});
  const Row rows[] = {
      {"control: unset, one per CPU", std::nullopt, 0, cpus.output},
      {"set", "3", 0, "3\n"},
      {"not a number", "many", 1, "CMAKE_BUILD_PARALLEL_LEVEL must be a positive whole number, not \"many\"\n"},
      {"zero", "0", 1, "CMAKE_BUILD_PARALLEL_LEVEL must be a positive whole number, not \"0\"\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Finished jobs =
        withBuildTree("set -e; jobs=$(build_jobs); echo \"$jobs\"", {}, {{"CMAKE_BUILD_PARALLEL_LEVEL", row.level}});
    EXPECT_EQ(jobs.status, row.status) << jobs.output;
    EXPECT_TRUE(contains(jobs.output, row.said)) << jobs.output;
  }
}

}  // namespace
}  // namespace vorlune::testing
