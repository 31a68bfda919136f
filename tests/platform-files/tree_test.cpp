// Whole trees copied and removed by an ordinary user: read-only folders, files closed to others,
// links that must not be followed and folders that belong to someone else. The operations run in
// a child that has become a user of the test's own, because root ignores permission bits.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/files/tree.h"
#include "tests/support/other_user.h"
#include "tests/support/test_folder.h"
#include "tests/support/tree_snapshot.h"

namespace vorlune::platform {
namespace {

namespace fs = std::filesystem;
using vorlune::testing::snapshotTree;

constexpr uid_t kTestUser = 61738;  // in no user database: a user of this test's own

void writeFile(const fs::path& path, const std::string& content, unsigned mode) {
  // Same order as the disk-image helper: parents, then content, then the mode, so a read-only mode
  // cannot stop the write.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, fs::perms(mode));
}

void giveAway(const fs::path& root, uid_t user) {
  // lchown changes a link itself, not its target, and the iterator does not descend into linked
  // folders, so only entries inside the root change hands. This must run as root, before
  // becomeUser.
  ASSERT_EQ(::lchown(root.c_str(), user, user), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
  }
}

// `operation` run as the test user; its errno (0 on success), or -1 when the child failed otherwise.
int asUser(const std::function<SystemStatus()>& operation) {
  // The fork keeps the uid change out of the test process. The child exits with the errno (0 on
  // success); codes outside 1..254 become 254, and 255 means becomeUser failed. For example,
  // EACCES (13) exits as 13 and is returned as 13. _exit skips exit handlers the child inherited.
  const pid_t child = ::fork();
  if (child == 0) {
    if (!vorlune::testing::becomeUser(kTestUser)) ::_exit(255);
    const SystemStatus done = operation();
    ::_exit(done ? 0 : (done.error().code > 0 && done.error().code < 255 ? done.error().code : 254));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal, or one that exited with 255, gives -1.
  return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

unsigned modeOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// A bundle-like tree with a read-only folder, a folder and file closed to others, an inner link.
void makeTree(const fs::path& app) {
  // All content is written before any folder mode is narrowed, since once a folder is 0500 or 0 a
  // user could add nothing to it.
  writeFile(app / "Contents/Info.plist", "<plist/>", 0644);
  writeFile(app / "Contents/MacOS/main", "#!/bin/sh\n", 0755);
  writeFile(app / "Contents/Resources/locked/inner/kept.txt", "kept", 0444);
  writeFile(app / "Contents/Resources/closed/secret.txt", "secret", 0600);
  writeFile(app / "Contents/Resources/empty-locked/.keep", "", 0400);
  fs::create_directory_symlink("locked", app / "Contents/Resources/Current");
  fs::permissions(app / "Contents/Resources/locked/inner", fs::perms(0500));
  fs::permissions(app / "Contents/Resources/locked", fs::perms(0555));
  fs::permissions(app / "Contents/Resources/closed", fs::perms(0700));
  // Mode 0: once the tree is the test user's, that user can neither list nor enter this folder.
  fs::permissions(app / "Contents/Resources/empty-locked", fs::perms(0));
}

class TreeAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handing files to another uid and becoming that user both need root. The scratch folder is
    // opened to 0755 so the test user can reach into it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a user of its own";
    fs::permissions(scratch_.path(), fs::perms(0755));
  }
  vorlune::testing::TestFolder scratch_;
};

TEST_F(TreeAsUser, ACopyUnderAnotherNameHasTheSourcesModesAndLinks) {
  const fs::path app = scratch_.path() / "mount/Vorlune AI.app";
  makeTree(app);
  // Copying has to read every folder. This folder's content is then copied under the user's own
  // rights, not root's.
  fs::permissions(app / "Contents/Resources/empty-locked", fs::perms(0500));  // readable: it is copied
  fs::create_directories(scratch_.path() / "Applications");
  // Everything in scratch, including Applications, becomes the test user's, so the copy is made
  // with that user's rights.
  giveAway(scratch_.path(), kTestUser);
  const fs::path copy = scratch_.path() / "Applications/.staged.app";

  EXPECT_EQ(asUser([&] { return copyTree(app.string(), copy.string()); }), 0);
  EXPECT_EQ(snapshotTree(copy), snapshotTree(app));
  // The copy's top folder is also compared by modeOf.
  EXPECT_EQ(modeOf(copy), modeOf(app));
  // The same call again meets the copy it just made and must refuse with EEXIST.
  EXPECT_EQ(asUser([&] { return copyTree(app.string(), copy.string()); }), EEXIST) << "never over an existing tree";
}

struct RemovalCase {
  const char* name;
  std::function<fs::path(const fs::path& root)> make;  // returns the path to remove
  int error;                                           // 0: removed
  // It runs after the removal and checks that what lies outside the removed path, or in a refused
  // part of it, is unchanged.
  std::function<void(const fs::path& root)> check;     // what must be left as it was
};

TEST_F(TreeAsUser, RemovalOpensTheUsersOwnFoldersFollowsNoLinkAndLeavesOthersAlone) {
  const std::vector<RemovalCase> cases = {
      {"control: a plain tree",
       [](const fs::path& root) {
         writeFile(root / "t/a/b", "b", 0644);
         return root / "t";
       },
       0, [](const fs::path&) {}},
      {"read-only folders, one closed to its owner entirely",
       [](const fs::path& root) {
         makeTree(root / "t");
         return root / "t";
       },
       0, [](const fs::path&) {}},
      {"a read-only tree reached through a linked folder",
       [](const fs::path& root) {
         makeTree(root / "real/t");
         fs::create_directory_symlink(root / "real", root / "linked");
         // The path runs through the linked folder. The check requires the link itself to survive
         // while the tree behind it goes.
         return root / "linked/t";
       },
       0, [](const fs::path& root) { EXPECT_TRUE(fs::is_symlink(root / "linked")); }},
      {"a link inside to a read-only folder outside",
       [](const fs::path& root) {
         writeFile(root / "outside/kept.txt", "kept", 0444);
         fs::permissions(root / "outside", fs::perms(0555));
         fs::create_directories(root / "t");
         fs::create_directory_symlink(root / "outside", root / "t/out");
         // Removing t must remove the link t/out without emptying or reopening the read-only
         // folder it points to.
         return root / "t";
       },
       0,
       [](const fs::path& root) {
         EXPECT_TRUE(fs::exists(root / "outside/kept.txt"));
         EXPECT_EQ(modeOf(root / "outside"), 0555u);
       }},
      {"the path itself a link to a read-only folder",
       [](const fs::path& root) {
         writeFile(root / "outside/kept.txt", "kept", 0444);
         fs::permissions(root / "outside", fs::perms(0555));
         // The path is itself the link. Removing it must take the link and leave the folder it
         // points to untouched.
         fs::create_directory_symlink(root / "outside", root / "t");
         return root / "t";
       },
       0,
       [](const fs::path& root) {
         EXPECT_TRUE(fs::exists(root / "outside/kept.txt"));
         EXPECT_EQ(modeOf(root / "outside"), 0555u);
       }},
      {"a read-only folder of someone else's inside",
       [](const fs::path& root) {
         writeFile(root / "t/theirs/kept.txt", "kept", 0644);
         fs::permissions(root / "t/theirs", fs::perms(0555));
         return root / "t";
       },
       EACCES,
       [](const fs::path& root) {
         EXPECT_TRUE(fs::exists(root / "t/theirs/kept.txt"));
         EXPECT_EQ(modeOf(root / "t/theirs"), 0555u);
       }},
  };
  for (const RemovalCase& test : cases) {
    SCOPED_TRACE(test.name);
    vorlune::testing::TestFolder scratch;
    // Opened to 0755 like the fixture's folder, so the test user can reach the case's tree.
    fs::permissions(scratch.path(), fs::perms(0755));
    const fs::path path = test.make(scratch.path());
    giveAway(scratch.path(), kTestUser);
    // After giveAway, this folder and its file go back to root. The test user can then neither
    // change the folder's 0555 mode nor remove anything in it, so removal must fail with EACCES.
    if (fs::exists(scratch.path() / "t/theirs")) {  // back to root, who is someone else here
      ASSERT_EQ(::lchown((scratch.path() / "t/theirs").c_str(), 0, 0), 0);
      ASSERT_EQ(::lchown((scratch.path() / "t/theirs/kept.txt").c_str(), 0, 0), 0);
    }
    EXPECT_EQ(asUser([&] { return removeTree(path.string()); }), test.error);
    // symlink_status counts a link that is left as present. The path must be gone exactly when
    // removal reported success, and still present, as the "theirs" case requires, when it failed.
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), test.error != 0);
    test.check(scratch.path());
  }
  // A path that does not exist counts as already removed: success, not ENOENT.
  EXPECT_EQ(asUser([&] { return removeTree((scratch_.path() / "missing").string()); }), 0);
}

}  // namespace
}  // namespace vorlune::platform
