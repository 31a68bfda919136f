// The state directory, the installation identifier and the saved interface language, on a real
// disk below a private test folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "common/text.h"
#include "desktop/interface_language.h"
#include "desktop/state.h"
#include "formats/app_locale/app_locale.h"
#include "tests/support/files.h"

namespace vorlune::desktop {
namespace {

namespace fs = std::filesystem;
using localization::Language;

using vorlune::testing::modeOf;
using vorlune::testing::readFile;
using vorlune::testing::writeFile;

// Fixture that gives each test a new private folder as home and deletes it afterwards. The state
// folder is placed below `home/data/home`, so removing `home/data` between rows takes away the
// state folder together with its parents.
class StateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorlune-state-XXXXXX").string();
    // `mkdtemp` overwrites the six X's inside `pattern`'s own buffer, so afterwards `pattern`
    // holds the name of the folder it created.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
  }
  void TearDown() override { fs::remove_all(home_); }

  platform::UserFolders folders() const {
    // `XDG_DATA_HOME` is passed explicitly, so the state folder is looked for under `dataHome()`,
    // which is exactly where `statePath()` expects it.
    return platform::UserFolders::forHome(home_.string(), {{"XDG_DATA_HOME", dataHome().string()}});
  }
  fs::path dataHome() const { return home_ / "data" / "home"; }
  fs::path statePath() const { return dataHome() / kStateFolderName; }
  // Uses `EXPECT_TRUE` rather than `ASSERT_TRUE` because gtest's `ASSERT` macros can only be used
  // in functions that return `void`.
  platform::Directory state() const {
    auto opened = stateDirectory(folders());
    EXPECT_TRUE(opened);
    return std::move(opened).value();
  }

  fs::path home_;
};

// Each row arranges what sits at the state path before `stateDirectory` runs; a row expects either
// success with mode 0700 or a specific `errno`.
TEST_F(StateFolder, MadeOrRepairedAsAPrivateFolderAndRefusedWhenNotTheUsers) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& state)> prepare;
    int error;  // 0: opened, and the folder is 0700
  };
  const Row rows[] = {
      {"control: missing, with its parents", [](const fs::path&) {}, 0},
      {"exists with mode 0755",
       [](const fs::path& state) {
         fs::create_directories(state);
         fs::permissions(state, fs::perms(0755));
       },
       0},
      {"exists with mode 0777 and files inside",
       [](const fs::path& state) {
         fs::create_directories(state);
         writeFile(state / kInstallationIdFile, "x");
         fs::permissions(state, fs::perms(0777));
       },
       0},
      {"a link to a folder in its place",
       [](const fs::path& state) {
         fs::create_directories(state.parent_path() / "elsewhere");
         fs::permissions(state.parent_path() / "elsewhere", fs::perms(0755));
         fs::create_directory_symlink(state.parent_path() / "elsewhere", state);
       },
       ENOTDIR},  // O_NOFOLLOW with O_DIRECTORY: the link is no folder
      {"a regular file in its place",
       [](const fs::path& state) {
         fs::create_directories(state.parent_path());
         writeFile(state, "");
       },
       ENOTDIR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with no state folder, no parents and no `elsewhere` folder, because all of
    // them are below `home_/data`.
    fs::remove_all(home_ / "data");
    row.prepare(statePath());
    auto opened = stateDirectory(folders());
    if (row.error == 0) {
      ASSERT_TRUE(opened) << opened.error().operation;
      EXPECT_EQ(opened->path(), statePath().string());
      // Mode 0700 is expected even where the row set 0755 or 0777 beforehand, so an existing
      // folder is tightened, not just accepted.
      EXPECT_EQ(modeOf(statePath()), 0700u);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code, row.error) << opened.error().operation;
      // Only the link row creates `elsewhere`. Its mode must stay 0755, which shows the permission
      // repair never went through the link.
      if (fs::exists(statePath().parent_path() / "elsewhere")) {
        EXPECT_EQ(modeOf(statePath().parent_path() / "elsewhere"), 0755u) << "the link's target was changed";
      }
    }
  }
}

TEST_F(StateFolder, AFolderOfAnotherOwnerIsRefusedAndLeftAlone) {
  // `chown` to another uid needs root, so without root the test is skipped instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  fs::create_directories(statePath());
  fs::permissions(statePath(), fs::perms(0755));
  ASSERT_EQ(::chown(statePath().c_str(), 65534, 65534), 0);
  auto opened = stateDirectory(folders());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, EPERM);
  // The folder keeps mode 0755: a folder owned by someone else is refused without being repaired.
  EXPECT_EQ(modeOf(statePath()), 0755u);
}

TEST_F(StateFolder, InstallationIdentifierKeptReadOrReplaced) {
  // A valid lower-case hyphenated identifier. The rows either keep it, disguise it, or damage it.
  const std::string id = "0f8e7d6c-5b4a-4392-8190-a1b2c3d4e5f6";
  struct Row {
    const char* name;
    std::function<void(const fs::path& file)> prepare;
    bool kept;  // the file's identifier is returned (in lower case) and the file is left as it was
  };
  const Row rows[] = {
      {"control: the identifier and one line feed", [&](const fs::path& f) { writeFile(f, id + "\n"); }, true},
      {"upper case", [&](const fs::path& f) { writeFile(f, "0F8E7D6C-5B4A-4392-8190-A1B2C3D4E5F6"); }, true},
      {"spaces and blank lines around it", [&](const fs::path& f) { writeFile(f, "\n  \t" + id + " \r\n\n"); }, true},
      {"missing", [](const fs::path&) {}, false},
      {"empty", [](const fs::path& f) { writeFile(f, ""); }, false},
      {"one digit short", [&](const fs::path& f) { writeFile(f, id.substr(1) + "\n"); }, false},
      {"in braces", [&](const fs::path& f) { writeFile(f, "{" + id + "}\n"); }, false},
      {"without hyphens", [](const fs::path& f) { writeFile(f, "0f8e7d6c5b4a43928190a1b2c3d4e5f6\n"); }, false},
      {"not UTF-8", [](const fs::path& f) { writeFile(f, "\xff\xfe\x80"); }, false},
      {"a link to another file",
       [&](const fs::path& f) {
         writeFile(f.parent_path().parent_path() / "target", id + "\n");
         fs::create_symlink(f.parent_path().parent_path() / "target", f);
       },
       false},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, false},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_ / "data");
    fs::remove(dataHome().parent_path() / "target");
    // Called after the removal above, so `stateDirectory` creates the state folder again for every
    // row.
    const platform::Directory folder = state();
    const fs::path file = statePath() / kInstallationIdFile;
    row.prepare(file);
    // `symlink_status` does not follow links, so `before` stays empty for a link, a FIFO or a
    // folder; opening a FIFO for reading would block until a writer appeared.
    const std::string before = fs::is_regular_file(fs::symlink_status(file)) ? readFile(file) : "";
    auto first = installationIdentifier(folder);
    if (fs::is_directory(fs::symlink_status(file))) {  // cannot be replaced: an error, nothing else
      EXPECT_FALSE(first);
      continue;
    }
    ASSERT_TRUE(first) << first.error().operation;
    if (row.kept) {
      EXPECT_EQ(*first, id);
      EXPECT_EQ(readFile(file), before);
    } else {
      // Any identifier that is not kept is replaced by a new lower-case versioned UUID. It is
      // written with one line feed as a regular 0600 file, which means a link is replaced rather
      // than written through.
      EXPECT_TRUE(is_versioned_lower_uuid(*first)) << *first;
      EXPECT_NE(*first, id);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      EXPECT_EQ(readFile(file), *first + "\n");
      EXPECT_EQ(modeOf(file), 0600u);
    }
    EXPECT_EQ(*installationIdentifier(folder), *first);  // every later call
    if (fs::exists(dataHome().parent_path() / "target")) {
      EXPECT_EQ(readFile(dataHome().parent_path() / "target"), id + "\n") << "the link's target was written";
    }
    // The only entry left in the state folder is the identifier file, so replacing it leaves no
    // temporary files behind.
    for (const auto& entry : fs::directory_iterator(statePath())) {
      EXPECT_EQ(entry.path().filename(), kInstallationIdFile) << "left behind";
    }
  }
}

// Reading is lenient. For example, `" pt-BR "` is trimmed and loses its region to give `pt`, and
// `zh_TW` maps to `zhHant`. Any shape other than an object with a string `locale` in the set gives
// `nullopt`.
TEST(AppLocaleFormat, ReadLenientlyAndNormalized) {
  struct Row {
    const char* name;
    std::string_view bytes;
    std::optional<Language> language;
  };
  const Row rows[] = {
      {"control", R"({"locale":"fr"})", Language::fr},
      {"a tag that normalizes", R"({"locale":"zh_TW"})", Language::zhHant},
      {"other keys and white space", " {\"version\": 3, \"locale\" : \" pt-BR \"}\n", Language::pt},
      {"a language outside the set", R"({"locale":"pl"})", std::nullopt},
      {"a number", R"({"locale":5})", std::nullopt},
      {"an object", R"({"locale":{"code":"fr"}})", std::nullopt},
      {"no locale", R"({"language":"fr"})", std::nullopt},
      {"an array", R"(["fr"])", std::nullopt},
      {"not JSON", R"({"locale":"fr")", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // `parseAppLocale` works on bytes alone, so this test needs no fixture or disk.
    EXPECT_EQ(formats::parseAppLocale(row.bytes), row.language);
  }
}

TEST_F(StateFolder, SavedLanguageIsByteExactPrivateAndReplacedWhole) {
  const platform::Directory folder = state();
  const fs::path file = statePath() / formats::kAppLocaleFile;
  auto saved = saveInterfaceLanguage("zh-Hant", folder);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, Language::zhHant);
  // The file is compact JSON with no spaces and no trailing line feed.
  EXPECT_EQ(readFile(file), R"({"locale":"zh-Hant"})");
  EXPECT_EQ(modeOf(file), 0600u);
  ASSERT_TRUE(saveInterfaceLanguage("de", folder));
  EXPECT_EQ(readFile(file), R"({"locale":"de"})");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(statePath())) names.insert(entry.path().filename());
  // After two saves the state folder contains only this one file, so a replacement leaves nothing
  // else behind.
  EXPECT_EQ(names, std::set<std::string>{std::string(formats::kAppLocaleFile)});
  EXPECT_EQ(formats::readAppLocale(folder), Language::de);

  // Saving accepts only the exact spelling of a supported code. Case changes, a region, padding,
  // an empty code and `pl` are all refused, even though reading would normalize several of these.
  for (const char* code : {"zh-hant", "EN", "en-US", "en ", "", "pl"}) {
    SCOPED_TRACE(code);
    auto refused = saveInterfaceLanguage(code, folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SaveError::invalidLocale);
    // A refused save leaves the previously saved choice byte for byte.
    EXPECT_EQ(readFile(file), R"({"locale":"de"})");
  }
}

TEST_F(StateFolder, ALinkedSavedLanguageCountsAsNoneAndSavingReplacesTheLinkNotItsTarget) {
  const platform::Directory folder = state();
  const fs::path target = home_ / "elsewhere.json";
  writeFile(target, R"({"locale":"ja"})");
  fs::create_symlink(target, statePath() / formats::kAppLocaleFile);
  // The link's target holds a valid `ja`, yet reading through the link counts as no saved choice.
  EXPECT_EQ(formats::readAppLocale(folder), std::nullopt);
  ASSERT_TRUE(saveInterfaceLanguage("ko", folder));
  // The target still says `ja` and the folder now reads `ko`, so saving replaced the link itself.
  EXPECT_EQ(readFile(target), R"({"locale":"ja"})");
  EXPECT_EQ(formats::readAppLocale(folder), Language::ko);
}

TEST_F(StateFolder, CurrentLanguageFromTheSavedChoiceElsePreferredElseEnglish) {
  const platform::Directory folder = state();
  const fs::path file = statePath() / formats::kAppLocaleFile;
  struct Row {
    const char* name;
    std::optional<std::string> saved;
    std::vector<std::string> preferred;
    Language expected;
  };
  // The saved choice applies only if it parses to a supported language. Otherwise the first
  // preferred tag that normalizes is used, and otherwise English. For example, `zh-Hans-CN` gives
  // nothing usable, so `de-DE` yields `de`.
  const Row rows[] = {
      {"control: the saved choice wins", R"({"locale":"fr"})", {"de-DE"}, Language::fr},
      {"a saved zh_TW", R"({"locale":"zh_TW"})", {}, Language::zhHant},
      {"a saved pl counts as none", R"({"locale":"pl"})", {"de-DE"}, Language::de},
      {"a saved number counts as none", R"({"locale":5})", {"ja_JP"}, Language::ja},
      {"no file: the first preferred that normalizes", std::nullopt, {"zh-Hans-CN", "de-DE"}, Language::de},
      {"no file, nothing usable", std::nullopt, {"zh-Hans-CN"}, Language::en},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // `fs::remove` on a missing file returns false without throwing, so rows whose `saved` is
    // `nullopt` run with no file at all.
    fs::remove(file);
    if (row.saved) writeFile(file, *row.saved);
    EXPECT_EQ(currentInterfaceLanguage(folder, row.preferred), row.expected);
  }
}

}  // namespace
}  // namespace vorlune::desktop
