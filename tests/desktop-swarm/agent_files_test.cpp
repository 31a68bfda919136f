// The shared root, the diagnostics folder and the token file, judged on a real disk.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "desktop/swarm/agent_files.h"

namespace vorlune::desktop::swarm {
namespace {

namespace fs = std::filesystem;
// Sixty-four lower-case 'c' characters. Only this string followed by one line feed, in an
// owner-only regular file, is expected to be accepted; each other case changes one thing about
// that file.
const std::string kToken(64, 'c');

// The bytes are written as they are in binary mode, and the mode is set afterwards with chmod so
// the process umask cannot narrow it. The temporary stream is flushed and closed before chmod
// runs.
void writeFile(const fs::path& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

bool isHostError(const SwarmAgentError& error, SwarmAgentHostError expected) { return error.host == expected; }

class SwarmAgentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart, and anything left by an earlier run with the
    // same id is removed before the folder is made again.
    root_ = fs::temp_directory_path() / ("swarm-files-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::chmod(root_.c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

// Each case gets its own subfolder of the root as the shared folder, so no case sees another's
// file. Every rejected file must fail with invalidHandshake and not with any other error.
TEST_F(SwarmAgentFiles, TokenFileTable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool accepted;
  } cases[] = {
      {"control", [](const fs::path& f) { writeFile(f, kToken + "\n", 0600); }, true},
      {"missing", [](const fs::path&) {}, false},
      {"no line feed (64 bytes)", [](const fs::path& f) { writeFile(f, kToken, 0600); }, false},
      {"carriage return (66 bytes)", [](const fs::path& f) { writeFile(f, kToken + "\r\n", 0600); }, false},
      {"65 bytes, CR in place of a digit", [](const fs::path& f) { writeFile(f, kToken.substr(0, 63) + "\r\n", 0600); },
       false},
      {"upper-case digit", [](const fs::path& f) { writeFile(f, "C" + kToken.substr(1) + "\n", 0600); }, false},
      {"mode 0644", [](const fs::path& f) { writeFile(f, kToken + "\n", 0644); }, false},
      {"mode 0400", [](const fs::path& f) { writeFile(f, kToken + "\n", 0400); }, false},
      {"symbolic link to a valid file",
       [](const fs::path& f) {
         // The target is a valid token file on its own, so the only reason left to refuse is that
         // ipc-token itself is a link.
         writeFile(f.parent_path() / "real", kToken + "\n", 0600);
         // The relative target resolves against the link's own folder, giving the sibling file
         // "real".
         fs::create_symlink("real", f);
       },
       false},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, false},
      {"a FIFO", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path shared = root_ / c.name;
    fs::create_directories(shared);
    c.make(shared / "ipc-token");
    auto token = readSharedToken(shared);
    // This is an ASSERT because reading the value or the error of the wrong alternative below
    // would be invalid.
    ASSERT_EQ(static_cast<bool>(token), c.accepted);
    if (token) {
      EXPECT_EQ(*token, kToken);
    } else {
      EXPECT_TRUE(isHostError(token.error(), SwarmAgentHostError::invalidHandshake));
    }
  }
}

TEST_F(SwarmAgentFiles, SharedRootIsMadePrivateButAnExistingOpenOneIsRefusedAsItIs) {
  auto made = prepareSharedRoot(root_ / "support");
  ASSERT_TRUE(made);
  // The returned path is the given support folder with Vorlune/Common V2V/v1 appended.
  EXPECT_EQ(*made, root_ / "support" / "Vorlune" / "Common V2V" / "v1");
  struct stat status {};
  ASSERT_EQ(::lstat(made->c_str(), &status), 0);
  // Masking with 07777 keeps setuid, setgid and sticky as well, so those must all be clear too.
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  ::chmod(made->c_str(), 0755);
  // The folder now exists with mode 0755. The call refuses it with launchFailed and, as the next
  // checks show, leaves the mode as it found it instead of tightening it.
  auto refused = prepareSharedRoot(root_ / "support");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isHostError(refused.error(), SwarmAgentHostError::launchFailed));
  ASSERT_EQ(::lstat(made->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);

  // A link in the last place is not a folder of ours.
  fs::remove(*made);
  // The link target is itself owner-only, so the refusal comes from v1 being a link and not from
  // the target's mode.
  fs::create_directory(root_ / "elsewhere");
  ::chmod((root_ / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(root_ / "elsewhere", *made);
  EXPECT_FALSE(prepareSharedRoot(root_ / "support"));
}

TEST_F(SwarmAgentFiles, DiagnosticLogOnlyInAPrivateFolder) {
  // The first call creates state/diagnostics and returns the log path inside it. Once that folder
  // is opened to 0755, the same call returns nullopt.
  EXPECT_EQ(prepareDiagnosticLog(root_ / "state"), root_ / "state" / "diagnostics" / "swarm-stderr.log");
  ::chmod((root_ / "state" / "diagnostics").c_str(), 0755);
  EXPECT_EQ(prepareDiagnosticLog(root_ / "state"), std::nullopt);
}

}  // namespace
}  // namespace vorlune::desktop::swarm
