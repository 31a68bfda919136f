// The user's folders: from a given home and environment, and for the real user.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/folders/folders.h"

namespace vorlune::platform {
namespace {

// Each row calls forHome with the same home and a different environment. A variable replaces its
// default only when its value starts with a slash, so the third row, whose values are relative or
// empty, expects the same folders as the control row.
TEST(UserFolders, XdgVariablesCountOnlyWhenAbsolute) {
  struct Row {
    const char* name;
    FolderEnvironment environment;
    std::string data, cache, state, downloads;
  };
  // The second row's cache value "/c/" is expected back as "/c", so a trailing slash on a variable
  // is dropped just as it is on the home.
  const std::vector<Row> rows = {
      {"control: no variables",
       {},
       "/home/u/.local/share",
       "/home/u/.cache",
       "/home/u/.local/state",
       "/home/u/Downloads"},
      {"absolute variables",
       {{"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c/"}, {"XDG_STATE_HOME", "/s"}, {"XDG_DOWNLOAD_DIR", "/dl"}},
       "/d",
       "/c",
       "/s",
       "/dl"},
      {"relative and empty variables are ignored",
       {{"XDG_DATA_HOME", "d"}, {"XDG_CACHE_HOME", ""}, {"XDG_STATE_HOME", "./s"}, {"XDG_DOWNLOAD_DIR", "dl"}},
       "/home/u/.local/share",
       "/home/u/.cache",
       "/home/u/.local/state",
       "/home/u/Downloads"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The home is given as "/home/u/" and read back as "/home/u", and every default below is built
    // from the trimmed form.
    const UserFolders folders = UserFolders::forHome("/home/u/", row.environment);
    EXPECT_EQ(folders.home(), "/home/u");
    EXPECT_EQ(folders.dataHome(), row.data);
    EXPECT_EQ(folders.cacheHome(), row.cache);
    EXPECT_EQ(folders.stateHome(), row.state);
    EXPECT_EQ(folders.downloads(), row.downloads);
    // The program's own data and state folders follow the chosen homes, so with "/d" and "/s" they
    // become "/d/vorlune" and "/s/vorlune".
    EXPECT_EQ(folders.vorluneData(), row.data + "/vorlune");
    EXPECT_EQ(folders.vorluneState(), row.state + "/vorlune");
    // Shared by every program and version: below the home whatever the variables say.
    EXPECT_EQ(folders.temporary(), "/home/u/.cache/vorlune/tmp");
    // With the second row's data home of "/d", the keychain still stays at
    // "/home/u/.local/share/vorlune/keychain".
    EXPECT_EQ(folders.keychain(), "/home/u/.local/share/vorlune/keychain");
  }
}

// setenv with 1 overwrites the variables for the whole process, and this test leaves both of them
// set when it ends.
TEST(UserFolders, TheRealHomeComesFromThePasswordDatabaseNotTheEnvironment) {
  // The expected home comes from the password entry of the effective user, the same source the
  // code under test must use.
  const struct passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  ::setenv("HOME", "/nonexistent-home", 1);
  ::setenv("XDG_STATE_HOME", "/state-from-environment", 1);
  // The result converts to bool and is read through ->, so an absent result fails the assertion
  // instead of being dereferenced.
  const auto folders = UserFolders::ofCurrentUser();
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->home(), std::string(entry->pw_dir));
  // Only the home ignores the environment: an absolute XDG_STATE_HOME still sets the state home.
  EXPECT_EQ(folders->stateHome(), "/state-from-environment");
  EXPECT_EQ(homeFromPasswordDatabase(), std::string(entry->pw_dir));
}

}  // namespace
}  // namespace vorlune::platform
