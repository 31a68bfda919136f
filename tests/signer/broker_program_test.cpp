// The caller check of the "ravave-dozized-" commands, seen from outside: the identity lock file
// is created only after the check has passed (no broker command answers yet, so every run
// exits 1 either way).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "program_test_support.h"

namespace signer_test {
namespace {

// The word passed last on the signer's command line in every broker run below, after the parent's
// options and the signer path.
constexpr const char* kBrokerWord = "ravave-dozized-identity";

struct Signed {
  fs::path root;
  fs::path signer;          // the device signer, trusted
  fs::path agent;           // the parent program signed as the swarm agent
  fs::path changedAgent;    // a swarm agent with other content, same identifier and team
  fs::path wrongIdAgent;    // signed as another identifier
  fs::path otherTeamAgent;  // signed under another trusted team
  fs::path untrustedAgent;  // claims the team, untrusted key
};

// Builds the signed programs once per test process, on first call, in a folder removed at process
// end; every test of this fixture reuses them.
const Signed& programs() {
  static const Signed s = [] {
    Signed s;
    s.root = freshFolder("broker");
    removeAtEnd(s.root);
    s.signer = s.root / "signed" / "VorluneDeviceSigner";
    signCopy(SIGNER_UNDER_TEST, s.signer, "app.vorlune.local.device-signer", TEST_TEAM, "trusted");
    s.agent = s.root / "signed" / "agent";
    signCopy(SIGNER_TEST_PARENT, s.agent, "vorlune-swarm-agent", TEST_TEAM, "trusted");
    const fs::path padded = s.root / "signed" / "padded";
    plainCopy(SIGNER_TEST_PARENT, padded);
    // Appending text before signing gives a valid signature with the same identifier and team over
    // different bytes.
    std::ofstream(padded, std::ios::app | std::ios::binary) << "different content";
    s.changedAgent = s.root / "signed" / "changed";
    signCopy(padded, s.changedAgent, "vorlune-swarm-agent", TEST_TEAM, "trusted");
    s.wrongIdAgent = s.root / "signed" / "wrong-id";
    signCopy(SIGNER_TEST_PARENT, s.wrongIdAgent, "vorlune-swarm-agent2", TEST_TEAM, "trusted");
    s.otherTeamAgent = s.root / "signed" / "other-team";
    signCopy(SIGNER_TEST_PARENT, s.otherTeamAgent, "vorlune-swarm-agent", OTHER_TEAM, "other");
    s.untrustedAgent = s.root / "signed" / "untrusted";
    signCopy(SIGNER_TEST_PARENT, s.untrustedAgent, "vorlune-swarm-agent", TEST_TEAM, "untrusted");
    return s;
  }();
  return s;
}

// Chooses where the signer sits inside the bundle; the agent path is the same in both layouts.
enum class Layout { helpers, resources };

struct Bundle {
  fs::path bundle;
  fs::path signer;
  fs::path agent;
};

class BrokerCallerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = freshFolder("bundle");
    home_ = work_ / "home";
    fs::create_directory(home_);
  }
  void TearDown() override {
    // Undo modes that would stop the removal.
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  // Plain copies of the shared signed programs keep their signatures but take the file modes and
  // links of this bundle. The name sets the bundle folder, whose extension matters, as
  // TheBundleMustBeAnApp shows.
  Bundle makeBundle(Layout layout, const std::string& name = "Vorlune AI.app",
                    const fs::path& agent = programs().agent) {
    Bundle b;
    b.bundle = work_ / name;
    b.signer = layout == Layout::helpers
                   ? b.bundle / "Contents/Helpers/VorluneDeviceSigner.app/Contents/MacOS/VorluneDeviceSigner"
                   : b.bundle / "Contents/Resources/VorluneDeviceSigner";
    b.agent = b.bundle / "Contents/Resources/runtime/vorlune-swarm-agent";
    plainCopy(programs().signer, b.signer);
    plainCopy(agent, b.agent);
    return b;
  }

  std::vector<std::string> environment() const {
    // VORLUNE_SIGNER_TEST_HOME points the signer at the per-test home, which is where lockFile()
    // is looked for.
    return {"PATH=/usr/bin:/bin", "VORLUNE_SIGNER_TEST_HOME=" + home_.string()};
  }
  fs::path lockFile() const { return home_ / ".cache/vorlune/tmp/vorlune-ravave-dozized-v1.lock"; }

  // Options go between the parent path and the signer path, so the parent program reads them
  // rather than the signer.
  Outcome broker(const fs::path& parent, const fs::path& signer, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {parent.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {signer.string(), kBrokerWord});
    return run(argv, environment(), work_);
  }

  // Runs the broker word and tells whether the caller check let it reach the lock.
  bool passes(const fs::path& parent, const fs::path& signer, std::vector<std::string> options = {}) {
    // Removing a leftover lock first makes the existence check below reflect this run only.
    fs::remove(lockFile());
    const Outcome o = broker(parent, signer, options);
    // Every run, passing or not, exits 1 with the rejection line on stderr and nothing on stdout.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kRejection);
    return fs::exists(lockFile());
  }

  fs::path work_;
  fs::path home_;
};

TEST_F(BrokerCallerCheck, TheBundlesAgentPassesInBothLayouts) {
  for (Layout layout : {Layout::helpers, Layout::resources}) {
    const Bundle b = makeBundle(layout, layout == Layout::helpers ? "Helpers Vorlune.app" : "Resources Vorlune.app");
    EXPECT_TRUE(passes(b.agent, b.signer));
    // The lock must be owner read-write only; masking with perms::all drops any other bits before
    // comparing with 0600.
    EXPECT_EQ(fs::status(lockFile()).permissions() & fs::perms::all, fs::perms(0600));
  }
}

TEST_F(BrokerCallerCheck, AnUnknownWordStillFailsAfterTheCheck) {
  const Bundle b = makeBundle(Layout::helpers);
  // The bare prefix still passes the caller check and creates the lock, then fails as a command
  // nobody answers.
  const Outcome o = run({b.agent.string(), b.signer.string(), "ravave-dozized-"}, environment(), work_);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, kRejection);
  EXPECT_TRUE(fs::exists(lockFile()));
}

TEST_F(BrokerCallerCheck, AByteIdenticalCopyElsewhereIsAccepted) {
  const Bundle b = makeBundle(Layout::helpers);
  const fs::path copy = work_ / "elsewhere/runtime/vorlune-swarm-agent";
  // The check goes by content and signature, not by bundle location: an identical copy outside the
  // bundle, still under a folder named runtime, passes.
  plainCopy(programs().agent, copy);
  EXPECT_TRUE(passes(copy, b.signer));
}

TEST_F(BrokerCallerCheck, WrongParentsAreRefused) {
  const Bundle b = makeBundle(Layout::helpers);
  const fs::path changed = work_ / "elsewhere/runtime/vorlune-swarm-agent";
  plainCopy(programs().changedAgent, changed);
  EXPECT_FALSE(passes(changed, b.signer)) << "agent with other content";
  const fs::path misplaced = work_ / "elsewhere/agent";
  plainCopy(programs().agent, misplaced);
  EXPECT_FALSE(passes(misplaced, b.signer)) << "not under a runtime folder";
  EXPECT_FALSE(passes(SIGNER_TEST_PARENT, b.signer)) << "unsigned parent";
  // With no parent program in between, the signer's parent is the unsigned test process, so no
  // lock appears.
  const Outcome direct = run({b.signer.string(), kBrokerWord}, environment(), work_);
  EXPECT_EQ(direct.status, 1);
  EXPECT_FALSE(fs::exists(lockFile())) << "the test itself as parent";
}

TEST_F(BrokerCallerCheck, WrongSignaturesOnTheBundlesAgentAreRefused) {
  const std::vector<std::pair<const char*, fs::path>> agents = {
      {"wrong identifier", programs().wrongIdAgent},
      {"other team", programs().otherTeamAgent},
      {"untrusted key", programs().untrustedAgent},
  };
  for (const auto& [name, agent] : agents) {
    SCOPED_TRACE(name);
    // Each agent gets its own bundle named after its case, so the bundles never share a folder.
    const Bundle b = makeBundle(Layout::helpers, std::string(name) + ".app", agent);
    EXPECT_FALSE(passes(b.agent, b.signer));
  }
}

TEST_F(BrokerCallerCheck, FileAndFolderRulesOfTheBundle) {
  struct Case {
    const char* name;
    std::function<void(const Bundle&)> change;
  };
  // Each change breaks one rule on an otherwise passing bundle: the agent has a single link; the
  // agent, its folder and the signer have no group or other write bit; and neither the runtime
  // folder nor the agent is a symbolic link.
  const std::vector<Case> cases = {
      {"agent with two hard links", [](const Bundle& b) { fs::create_hard_link(b.agent, b.bundle / "extra-link"); }},
      {"group-writable agent", [](const Bundle& b) { ::chmod(b.agent.c_str(), 0775); }},
      {"group-writable folder", [](const Bundle& b) { ::chmod((b.bundle / "Contents/Resources").c_str(), 0775); }},
      {"signer writable by others", [](const Bundle& b) { ::chmod(b.signer.c_str(), 0757); }},
      // The real files sit in another "runtime" folder, so only the link itself is wrong.
      {"runtime folder is a link",
       [](const Bundle& b) {
         const fs::path runtime = b.bundle / "Contents/Resources/runtime";
         fs::create_directories(b.bundle / "elsewhere");
         fs::rename(runtime, b.bundle / "elsewhere/runtime");
         fs::create_directory_symlink(b.bundle / "elsewhere/runtime", runtime);
       }},
      {"agent is a link",
       [](const Bundle& b) {
         fs::create_directories(b.bundle / "elsewhere/runtime");
         fs::rename(b.agent, b.bundle / "elsewhere/runtime/vorlune-swarm-agent");
         fs::create_symlink(b.bundle / "elsewhere/runtime/vorlune-swarm-agent", b.agent);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bundle b = makeBundle(Layout::helpers, std::string(c.name) + ".app");
    c.change(b);
    // Cases that made an elsewhere folder start the moved agent directly, so the parent itself is
    // a regular file under a folder named runtime.
    const fs::path parent =
        fs::exists(b.bundle / "elsewhere") ? b.bundle / "elsewhere/runtime/vorlune-swarm-agent" : b.agent;
    EXPECT_FALSE(passes(parent, b.signer));
  }
}

TEST_F(BrokerCallerCheck, TheBundleMustBeAnApp) {
  // A .bundle extension is refused, and so is a folder named just app with no extension.
  const Bundle b = makeBundle(Layout::helpers, "Vorlune AI.bundle");
  EXPECT_FALSE(passes(b.agent, b.signer));
  const Bundle loose = makeBundle(Layout::resources, "app");
  EXPECT_FALSE(passes(loose.agent, loose.signer));
}

TEST_F(BrokerCallerCheck, AnUnsignedSignerRefuses) {
  const Bundle b = makeBundle(Layout::helpers);
  // Overwrites the signed signer in place with the unsigned build, keeping the bundle layout
  // unchanged.
  plainCopy(SIGNER_UNDER_TEST, b.signer);
  EXPECT_FALSE(passes(b.agent, b.signer));
}

TEST_F(BrokerCallerCheck, AnOrphanedSignerIsRefused) {
  const Bundle b = makeBundle(Layout::helpers);
  // --orphan makes the test parent exit before the signer starts, so only the exit of the parent
  // is awaited here; parent.err is the path of the stderr file the signer inherits.
  const Started parent = start({b.agent.string(), "--orphan", b.signer.string(), kBrokerWord}, environment(), work_);
  ASSERT_TRUE(parent.child->wait());
  // The signer starts once its parent is gone and writes to the files it inherited.
  std::string err;
  // Polls every 10 ms, at most 6000 times (about 60 s), until the whole rejection line has been
  // written.
  for (int i = 0; i < 6000 && err != kRejection; ++i) {  // a guard against hanging only
    ::usleep(10000);
    std::ifstream in(parent.err);
    err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(err, kRejection);
  EXPECT_FALSE(fs::exists(lockFile()));
}

TEST_F(BrokerCallerCheck, RealUserDifferentFromEffectiveIsRefused) {
  // Setting a real uid other than the effective one needs root; the parent is asked to run the
  // signer with real uid 65534.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the real user id";
  const Bundle b = makeBundle(Layout::helpers);
  EXPECT_FALSE(passes(b.agent, b.signer, {"--real-uid", "65534"}));
}

// Reads /proc/locks until a process waits for the lock on `inode`.
bool waiterSeen(ino_t inode) {
  // In /proc/locks, lines with "->" are blocked waiters. The file shows as major:minor:inode, so
  // the search is for ":inode " after a space is appended, which lets a field at the end of the
  // line match too.
  std::ifstream in("/proc/locks");
  std::string line;
  const std::string suffix = ":" + std::to_string(inode) + " ";
  while (std::getline(in, line)) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        (line + " ").find(suffix) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Takes the identity lock file as a broker would (creating it when missing); returns the descriptor.
int holdLockFile(const fs::path& path, ino_t* inode) {
  // O_CLOEXEC keeps this descriptor, and with it the held flock, out of the processes the test
  // starts later.
  const int held = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(held, 0);
  // LOCK_EX blocks until this process holds the exclusive lock; the inode is returned so
  // waiterSeen can match this exact file even after it is unlinked.
  EXPECT_EQ(::flock(held, LOCK_EX), 0);
  struct stat st {};
  EXPECT_EQ(::fstat(held, &st), 0);
  *inode = st.st_ino;
  return held;
}

bool waitsOn(ino_t inode) {
  // 12,000 tries 10 ms apart allow about two minutes.
  for (int i = 0; i < 12'000; ++i) {  // a guard against hanging, not a time limit of the signer
    if (waiterSeen(inode)) return true;
    ::usleep(10000);
  }
  return false;
}

TEST_F(BrokerCallerCheck, ABrokerCommandWaitsForTheLock) {
  const Bundle b = makeBundle(Layout::helpers);
  // Creates the lock folders with owner-only modes so the test can open and lock the file before
  // the signer starts.
  fs::create_directories(lockFile().parent_path());
  fs::permissions(home_ / ".cache", fs::perms(0700));
  fs::permissions(home_ / ".cache/vorlune", fs::perms(0700));
  fs::permissions(lockFile().parent_path(), fs::perms(0700));
  ino_t inode = 0;
  const int held = holdLockFile(lockFile(), &inode);

  const Started waiting = start({b.agent.string(), b.signer.string(), kBrokerWord}, environment(), work_);
  // The signer must be seen blocked on this inode before the lock is released; only then does its
  // later finish show it waited.
  EXPECT_TRUE(waitsOn(inode));
  ::flock(held, LOCK_UN);
  ::close(held);
  const Outcome o = finish(waiting);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, kRejection);
}

// The lock file is unlinked while a broker waits on it, and a later broker takes the new file: the
// waiting broker must not run on the old one, beside the later broker, but wait for it.
TEST_F(BrokerCallerCheck, BrokersStillRunOneAfterTheOtherWhenTheLockFileIsUnlinkedBetweenThem) {
  const Bundle b = makeBundle(Layout::helpers);
  fs::create_directories(lockFile().parent_path());
  for (const fs::path& folder : {home_ / ".cache", home_ / ".cache/vorlune", lockFile().parent_path()}) {
    fs::permissions(folder, fs::perms(0700));
  }
  ino_t first = 0;
  const int firstHolder = holdLockFile(lockFile(), &first);
  const Started waiting = start({b.agent.string(), b.signer.string(), kBrokerWord}, environment(), work_);
  ASSERT_TRUE(waitsOn(first));

  // Unlinking and creating the file again at the same path gives a second inode. Closing the first
  // holder then wakes the broker on a file that is no longer at the path.
  ASSERT_EQ(::unlink(lockFile().c_str()), 0);
  ino_t second = 0;
  const int secondHolder = holdLockFile(lockFile(), &second);
  ::close(firstHolder);
  EXPECT_TRUE(waitsOn(second)) << "the broker noticed its file was gone and waits for the new one";
  // The outer optional says the poll worked; an empty inner value means the broker has not exited
  // yet.
  const auto running = waiting.child->poll();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running.value().has_value()) << "the broker did not run while the lock was held";

  ::close(secondHolder);
  const Outcome o = finish(waiting);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, kRejection);
}

}  // namespace
}  // namespace signer_test
