// The launcher contract, asked of the real launcher (running /bin/sh) and of the scripted fake;
// then what only the real one can show: exact argv and environment, inherited descriptors, SIGPIPE,
// files, working folder and session.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process/launcher.h"

namespace vorlune::platform {
namespace {

namespace fs = std::filesystem;

// Reads at most 1 MiB. A failed read is recorded and returns an empty string, so the caller's
// comparison fails too.
std::string readAll(UniqueFd& fd) {
  auto text = readToEnd(fd.get(), 1 << 20);
  EXPECT_TRUE(text);
  return text ? text.value() : "";
}

// "sh" is argv[0] and the script follows -c, so extra arguments become $0, $1 and so on. The
// environment holds only PATH.
LaunchSpec shell(const std::string& script, std::vector<std::string> extra = {}) {
  LaunchSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"sh", "-c", script};
  spec.arguments.insert(spec.arguments.end(), extra.begin(), extra.end());
  spec.environment = {"PATH=/usr/bin:/bin"};
  spec.streams = {StreamSetup::pipe(), StreamSetup::pipe(), StreamSetup::pipe()};
  return spec;
}

enum class Kind { posix, scripted };

class LauncherContract : public ::testing::TestWithParam<Kind> {
 protected:
  // Runs the script on the real launcher; the fake is told to answer as the script would.
  Launcher& launcher(ScriptedLauncher::Script answer) {
    // The real launcher ignores the answer, while the fake queues it for its next launch.
    if (GetParam() == Kind::posix) return posixLauncher();
    scripted_.expect(std::move(answer));
    return scripted_;
  }
  ScriptedLauncher scripted_;
};

TEST_P(LauncherContract, PipesCarryInputOutputAndErrorAndTheStatusComesBack) {
  Launcher& l = launcher({"out:abc", "err", ExitStatus{true, 3, 0, 0}});
  auto child = l.launch(shell("printf out:; cat; printf err >&2; exit 3"));
  ASSERT_TRUE(child);
  Child& c = *child.value();
  ASSERT_TRUE(writeAll(c.input().get(), std::string_view("abc")));
  // Closing the write end lets cat see end of input. Without this, reading the output would block
  // forever.
  c.input().reset();
  EXPECT_EQ(readAll(c.output()), "out:abc");
  EXPECT_EQ(readAll(c.error()), "err");
  auto status = c.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status.value().exited);
  EXPECT_EQ(status.value().code, 3);
  EXPECT_EQ(status.value().shellCode(), 3);
  EXPECT_EQ(c.wait().value().code, 3) << "a second wait gives the same status";
  if (GetParam() == Kind::scripted) {
    // The fake records what was written to the child's input and every spec it launched.
    EXPECT_EQ(scripted_.inputs(), std::vector<std::string>{"abc"});
    EXPECT_EQ(scripted_.launched().at(0).arguments.at(2), "printf out:; cat; printf err >&2; exit 3");
  }
}

TEST_P(LauncherContract, ASignalEndsARunningChild) {
  ScriptedLauncher::Script answer;
  answer.runsUntilSignalled = true;
  Launcher& l = launcher(answer);
  auto child = l.launch(shell("exec sleep 30"));
  ASSERT_TRUE(child);
  Child& c = *child.value();
  auto running = c.poll();
  ASSERT_TRUE(running);
  // poll gives an empty optional while the child still runs.
  EXPECT_FALSE(running.value().has_value());
  ASSERT_TRUE(c.signal(SIGTERM));
  auto status = c.wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status.value().exited);
  EXPECT_EQ(status.value().signal, SIGTERM);
  // A death by signal maps to 128 plus the signal number, as shells report it; SIGTERM (15) gives
  // 143.
  EXPECT_EQ(status.value().shellCode(), 128 + SIGTERM);
  // Once wait has reaped the child, signalling it fails with ESRCH.
  EXPECT_EQ(c.signal(SIGTERM).error().code, ESRCH) << "a child waited for is never signalled";
}

TEST_P(LauncherContract, AMissingProgramFailsTheLaunch) {
  ScriptedLauncher::Script answer;
  // The fake is scripted to fail the way exec of a missing path does.
  answer.launchError = ENOENT;
  Launcher& l = launcher(answer);
  LaunchSpec spec = shell("");
  spec.program = "/nonexistent/program";
  auto child = l.launch(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Both, LauncherContract, ::testing::Values(Kind::posix, Kind::scripted),
                         [](const auto& info) { return info.param == Kind::posix ? "Posix" : "Scripted"; });

// Runs `spec` and returns its standard output.
std::string outputOf(LaunchSpec spec) {
  // Null input keeps the child from waiting on the test's standard input.
  spec.streams[0] = StreamSetup::null();
  spec.streams[1] = StreamSetup::pipe();
  auto child = posixLauncher().launch(spec);
  EXPECT_TRUE(child);
  if (!child) return "";
  std::string text = readAll(child.value()->output());
  // A nonzero shell code fails the calling test.
  EXPECT_EQ(child.value()->wait().value().shellCode(), 0);
  return text;
}

TEST(PosixLauncher, ArgumentsAndEnvironmentArePassedExactly) {
  // "zero" becomes $0. The empty argument survives as "||", and "*" arrives unexpanded.
  EXPECT_EQ(outputOf(shell("printf '%s|' \"$0\" \"$@\"", {"zero", "a b", "", "*"})), "zero|a b||*|");
  LaunchSpec spec;
  spec.program = "/usr/bin/env";
  spec.arguments = {"env"};
  // The environment is exactly these three entries, printed in the given order and with no PATH
  // added.
  spec.environment = {"ONE=1", "TWO=two words", "EMPTY="};
  EXPECT_EQ(outputOf(spec), "ONE=1\nTWO=two words\nEMPTY=\n");
}

TEST(PosixLauncher, OnlyTheThreeStandardDescriptorsAreInherited) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // $$ is the shell's own pid, so this lists the shell's descriptors while the parent still holds
  // the leaked one.
  const std::string out = outputOf(shell("ls /proc/$$/fd"));
  ::close(leaked);
  EXPECT_EQ(out, "0\n1\n2\n");
}

TEST(PosixLauncher, BrokenPipeIsDefaultUnlessKeptIgnored) {
  ::signal(SIGPIPE, SIG_IGN);
  // SigIgn in /proc status is a hex mask with bit (signal − 1) set for each ignored signal.
  constexpr unsigned long kPipeBit = 1ul << (SIGPIPE - 1);
  // The parent ignores SIGPIPE here, so with keep false the child must have it reset to default.
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept ignored" : "default");
    LaunchSpec spec = shell("grep SigIgn /proc/$$/status");
    spec.keepBrokenPipeIgnored = keep;
    const std::string out = outputOf(spec);
    // Parses the hex digits after the colon of the SigIgn line.
    const unsigned long ignored = std::stoul(out.substr(out.find(':') + 1), nullptr, 16);
    EXPECT_EQ((ignored & kPipeBit) != 0, keep);
  }
}

TEST(PosixLauncher, TheFileSizeSignalIsBackToItsDefaultInTheChild) {
  // Our programs ignore it for themselves; a child started from one decides for itself.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  constexpr unsigned long kFileSizeBit = 1ul << (SIGXFSZ - 1);
  // The parent ignores SIGXFSZ while the child starts; the previous handler is restored right
  // after.
  const std::string out = outputOf(shell("grep SigIgn /proc/$$/status"));
  ::signal(SIGXFSZ, previous);
  const unsigned long ignored = std::stoul(out.substr(out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & kFileSizeBit, 0u);
}

TEST(PosixLauncher, TheChildsPeakMemoryAndPageFaultsComeBack) {
  // The shell itself holds a 32 MB variable: its peak is at least that, reached through page faults.
  auto child = posixLauncher().launch(shell("x=$(head -c 32000000 /dev/zero | tr '\\0' a); echo ${#x}"));
  ASSERT_TRUE(child);
  EXPECT_EQ(readAll(child.value()->output()), "32000000\n");
  const auto status = child.value()->wait();
  ASSERT_TRUE(status);
  // 32000000 bytes / 1024 = 31250 KiB.
  EXPECT_GE(status.value().peakMemoryKib, 31250);
  EXPECT_GT(status.value().pageFaults, 0);
}

TEST(PosixLauncher, FilesWorkingFolderAndSession) {
  char pattern[] = "/tmp/vorlune-launcher-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  std::ofstream(folder / "in") << "from a file\n";
  // Field 6 of /proc/<pid>/stat is the session id, and echo $$ prints the shell's pid for
  // comparison.
  LaunchSpec spec = shell("cat; pwd; cut -d' ' -f6 /proc/$$/stat; echo $$; echo oops >&2");
  spec.workingDirectory = folder.string();
  spec.newSession = true;
  spec.streams = {StreamSetup::file((folder / "in").string()), StreamSetup::file((folder / "out").string()),
                  StreamSetup::file((folder / "err").string())};
  auto child = posixLauncher().launch(spec);
  ASSERT_TRUE(child);
  EXPECT_EQ(child.value()->wait().value().code, 0);
  std::ifstream out(folder / "out");
  std::string text, pwd, session, pid;
  std::getline(out, text);
  std::getline(out, pwd);
  std::getline(out, session);
  std::getline(out, pid);
  EXPECT_EQ(text, "from a file");
  EXPECT_EQ(pwd, folder.string());
  // The session id equals the pid only when the child became a session leader.
  EXPECT_EQ(session, pid) << "the child leads a session of its own";
  // A file created for an output stream is expected to have mode 0600.
  EXPECT_EQ(fs::status(folder / "out").permissions(), fs::perms(0600));
  std::ifstream err(folder / "err");
  std::getline(err, text);
  EXPECT_EQ(text, "oops");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vorlune::platform
