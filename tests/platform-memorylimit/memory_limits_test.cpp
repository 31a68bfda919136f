/*
 * Tests the cgroup memory-limit code, from its text parsers to a live contract. limitMiB turns a
 * limit file's text into whole MiB, memoryCgroupPath picks the memory line from a process's cgroup
 * table, and findMemoryHierarchy chooses the memory mount from mountinfo text. The contract test
 * runs twice, once against the cgroup reader and once against FakeMemoryLimits. Each run forks a
 * paused child with a 48 MiB hard and 32 MiB soft limit, checks that the reader reports them, then
 * kills and reaps the child and expects ESRCH.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "platform/memorylimit/memory_limits.h"
#include "platform/process/pinned_process.h"

namespace vorlune::platform::memorylimit {
namespace {

namespace fs = std::filesystem;

// 67108864 / 1048576 gives 64, and 1048575 falls just under 1 MiB so it truncates to 0. The
// 4611686018427387903 row is far above the int32 range and is expected to clamp to 2147483647.
// "max" and the v1 no-limit value both give -1, while empty, negative or suffixed text gives no
// value.
TEST(LimitMiB, ReadsBytesMaxAndTheV1NoLimitValue) {
  struct Row {
    const char* text;
    std::optional<std::int32_t> expected;
  };
  const std::vector<Row> rows = {
      {"67108864\n", 64},
      {"max\n", -1},
      {"9223372036854771712\n", -1},
      {"1048575", 0},
      {"4611686018427387903", 2147483647},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"12k", std::nullopt},
  };
  for (const Row& row : rows) {
    // Names the failing row's text in the failure output.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(limitMiB(row.text), row.expected);
  }
}

TEST(MemoryCgroupPath, PicksTheMemoryLineOfEachVersion) {
  // In v1 the line whose controller list is "memory" is used; in v2 it is the "0::" line.
  const std::string table = "12:cpu,cpuacct:/a\n4:memory:/process/x\n0::/user.slice/app\n";
  EXPECT_EQ(memoryCgroupPath(table, CgroupVersion::v1), "/process/x");
  EXPECT_EQ(memoryCgroupPath(table, CgroupVersion::v2), "/user.slice/app");
  // Paths containing ".." or not starting with "/" are rejected, as is a table with no memory
  // line.
  EXPECT_EQ(memoryCgroupPath("4:memory:/a/../b\n", CgroupVersion::v1), std::nullopt);
  EXPECT_EQ(memoryCgroupPath("4:memory:relative\n", CgroupVersion::v1), std::nullopt);
  EXPECT_EQ(memoryCgroupPath("12:cpu:/a\n", CgroupVersion::v1), std::nullopt);
}

TEST(FindMemoryHierarchy, PrefersAv2MountWithTheControllerElseV1) {
  const std::string mountinfo =
      "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
      "36 32 0:33 /inner /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "41 32 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
  // The predicate says whether a cgroup2 mount has the memory controller. When it answers false,
  // the v1 memory mount is taken, and its root field "/inner" becomes mountRoot.
  auto hybrid = findMemoryHierarchy(mountinfo, [](const std::string&) { return false; });
  ASSERT_TRUE(hybrid);
  EXPECT_EQ(hybrid->version, CgroupVersion::v1);
  EXPECT_EQ(hybrid->mountPoint, "/sys/fs/cgroup/memory");
  EXPECT_EQ(hybrid->mountRoot, "/inner");
  // Once the unified mount has the controller, v2 is chosen even though a v1 memory mount is also
  // listed.
  auto unified = findMemoryHierarchy(mountinfo, [](const std::string& m) { return m == "/sys/fs/cgroup/unified"; });
  ASSERT_TRUE(unified);
  EXPECT_EQ(unified->version, CgroupVersion::v2);
  // Only a v1 cpu mount is present, so the predicate is never satisfied by a usable line and
  // nothing is found.
  EXPECT_FALSE(findMemoryHierarchy("33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
                                   [](const std::string&) { return true; }));
}

// A child control group of this process's memory cgroup with a 48 MiB hard and 32 MiB soft limit.
class LimitedCgroup {
 public:
  // On failure this returns nullptr and leaves the reason in *why, using the comma operator in the
  // return statement. 50331648 is 48 × 1048576 and 33554432 is 32 × 1048576.
  static std::unique_ptr<LimitedCgroup> make(std::string* why) {
    auto reader = CgroupMemoryLimits::locate();
    if (!reader) return *why = "no memory controller is mounted", nullptr;
    auto self = PinnedProcess::pin(::getpid());
    auto path = memoryCgroupPath(self->readEntry("cgroup").value_or(""), reader->hierarchy().version);
    if (!path) return *why = "no memory cgroup for this process", nullptr;
    const bool v2 = reader->hierarchy().version == CgroupVersion::v2;
    auto group = std::unique_ptr<LimitedCgroup>(new LimitedCgroup);
    group->folder_ = reader->hierarchy().mountPoint + *path + "/vorlune-limit-test-" + std::to_string(::getpid());
    std::error_code error;
    // create_directory also returns false when the folder already exists, so a leftover group for
    // the same pid counts as a failure.
    if (!fs::create_directory(group->folder_, error)) return *why = "cannot create " + group->folder_, nullptr;
    if (!group->write(v2 ? "memory.max" : "memory.limit_in_bytes", "50331648") ||
        !group->write(v2 ? "memory.high" : "memory.soft_limit_in_bytes", "33554432")) {
      return *why = "cannot set the limits of " + group->folder_, nullptr;
    }
    return group;
  }
  // The result of rmdir is ignored.
  ~LimitedCgroup() { ::rmdir(folder_.c_str()); }
  // Writing a pid to cgroup.procs moves that process into this group.
  bool enter(pid_t pid) { return write("cgroup.procs", std::to_string(pid)); }

 private:
  // The stream is flushed before its state is checked, so a value the kernel rejects makes this
  // return false.
  bool write(const std::string& file, const std::string& value) {
    std::ofstream out(folder_ + "/" + file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }
  std::string folder_;
};

class MemoryLimitContract : public ::testing::TestWithParam<bool> {};

TEST_P(MemoryLimitContract, ALimitedProcessReportsItsLimitsAndAGoneOneIsNoSuchProcess) {
  // The child waits in pause until it is killed, and uses _exit so it never runs the test
  // framework's teardown.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  std::unique_ptr<MemoryLimitReader> reader;
  std::unique_ptr<LimitedCgroup> group;
  if (GetParam()) {
    std::string why;
    group = LimitedCgroup::make(&why);
    // Dereferenced only after make succeeded, and make itself needed a successful locate.
    auto located = CgroupMemoryLimits::locate();
    if (!group || !group->enter(child)) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      // The child is killed and reaped before skipping, so no paused process is left behind.
      GTEST_SKIP() << "control groups cannot be written here: " << why;
    }
    reader = std::make_unique<CgroupMemoryLimits>(*located);
  } else {
    auto fake = std::make_unique<FakeMemoryLimits>();
    fake->set(child, MemoryLimits{48, 32});
    reader = std::move(fake);
  }
  auto limits = reader->limitsOf(child);
  ASSERT_TRUE(limits) << limits.error().operation;
  EXPECT_EQ(*limits, (MemoryLimits{48, 32}));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The real reader notices the reaped pid by itself, while the fake must be told to fail with
  // ESRCH.
  if (!GetParam()) static_cast<FakeMemoryLimits&>(*reader).set(child, SystemError{ESRCH, "gone"});
  auto gone = reader->limitsOf(child);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ESRCH);
}

INSTANTIATE_TEST_SUITE_P(RealAndFake, MemoryLimitContract, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Cgroup" : "Fake"; });

}  // namespace
}  // namespace vorlune::platform::memorylimit
