// Folder handles, private folders, the lock file and EINTR-safe descriptor I/O, on the real system.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/directory.h"
#include "platform/files/lock_file.h"

namespace vorlune::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own folder from mkdtemp under /tmp, removed whole in TearDown.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pattern must be a writable array because mkdtemp replaces the Xs in place.
    char pattern[] = "/tmp/vorlune-directory-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string at(const std::string& name) const { return (root_ / name).string(); }
  fs::path root_;
};

template <typename T>
int codeOf(const SystemResult<T>& result) {
  // Turns a result into 0 or its errno so table rows can compare one number. 0 is never an errno,
  // so it can stand for success.
  return result ? 0 : result.error().code;
}

TEST_F(Folder, WalkWithoutLinksRefusesLinksDotsAndOpenFolders) {
  fs::create_directories(at("a/b"));
  std::ofstream(at("a/b/file")) << "x";
  // The link target is absolute, so the path through "link" reaches the real a/b/file.
  fs::create_directory_symlink(at("a"), at("link"));
  fs::create_directories(at("open/b"));
  // Set after creation so the umask cannot narrow it: 0777 makes "open" writable by everyone.
  fs::permissions(at("open"), fs::perms(0777));
  std::ofstream(at("open/b/file")) << "x";
  struct Row {
    std::string name;
    std::string path;
    Ownership rule;
    int error;
  };
  // The rows separate where a link is met: on the way it reports ENOTDIR, as the last name ELOOP.
  // "a//b" is refused as an empty name, and "open" is refused only under closedToOthers.
  const std::vector<Row> rows = {
      {"control", at("a/b/file"), Ownership::any, 0},
      {"a link on the way", at("link/b/file"), Ownership::any, ENOTDIR},
      {"a link at the end", at("link"), Ownership::any, ELOOP},
      {"a dot-dot", at("a/../a/b/file"), Ownership::any, EINVAL},
      {"an empty name", at("a//b/file"), Ownership::any, EINVAL},
      {"a relative path", "a/b/file", Ownership::any, EINVAL},
      {"a folder writable by others", at("open/b/file"), Ownership::closedToOthers, EPERM},
      {"the same folder when anyone may own it", at("open/b/file"), Ownership::any, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(codeOf(Directory::openWithoutLinks(row.path, row.rule, O_RDONLY)), row.error);
  }
}

TEST_F(Folder, PrivateFolderIsMadeClosedAndRefusedWhenShared) {
  auto made = openPrivateFolder(at("x/y/private"));
  ASSERT_TRUE(made);
  // The existing stream messages cover the parent rule. The leaf, too, must be exactly 0700, with
  // no group or other bits.
  EXPECT_EQ(fs::status(at("x/y/private")).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(at("x")).permissions(), fs::perms(0700)) << "missing parents are made private too";
  EXPECT_TRUE(openPrivateFolder(at("x/y/private"))) << "an existing private folder is accepted";

  // 0750 adds only group read and search, and that alone makes the folder count as shared: EPERM.
  fs::permissions(at("x/y/private"), fs::perms(0750));
  EXPECT_EQ(codeOf(openPrivateFolder(at("x/y/private"))), EPERM);
  fs::create_directory_symlink(at("x/y"), at("alias"));
  EXPECT_EQ(codeOf(openPrivateFolder(at("alias"))), ENOTDIR) << "a link is not followed";
  EXPECT_EQ(codeOf(openPrivateFolder("relative")), EINVAL);
}

// After the replace, the file must have the new bytes and mode 0600. The names check shows no
// temporary name is left beside it.
TEST_F(Folder, ReplaceFileLeavesOnlyTheNewContentWithItsMode) {
  auto folder = Directory::open(root_.string());
  ASSERT_TRUE(folder);
  std::ofstream(at("item")) << "old";
  ASSERT_TRUE(folder.value().replaceFile("item", std::string_view("new"), 0600));
  std::ifstream in(at("item"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "new");
  EXPECT_EQ(fs::status(at("item")).permissions(), fs::perms(0600));
  EXPECT_EQ(folder.value().names().value(), std::vector<std::string>{"item"});
}

// True once `lock` has the lock (waiting at most `patience`).
bool takesWithin(std::future<SystemStatus>& lock, std::chrono::milliseconds patience) {
  // Ready also covers a lock() that returned with an error, so callers check the result with get.
  return lock.wait_for(patience) == std::future_status::ready;
}

TEST_F(Folder, LockFileExcludesASecondHolderUntilReleased) {
  auto folder = Directory::open(root_.string());
  ASSERT_TRUE(folder);
  // Two handles in the same process. The second must still block, so the exclusion has to hold per
  // open handle, not per process.
  auto first = LockFile::open(folder.value(), "the.lock");
  auto second = LockFile::open(folder.value(), "the.lock");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first.value().lock());
  // The lambda captures second by reference. The std::async future blocks in get or its
  // destructor, so the thread ends before second goes out of scope.
  auto waiting = std::async(std::launch::async, [&] { return second.value().lock(); });
  // Not returning within 200 ms is taken to mean the second lock() is blocked.
  EXPECT_FALSE(takesWithin(waiting, 200ms));
  first.value().unlock();
  ASSERT_TRUE(takesWithin(waiting, 10s));
  EXPECT_TRUE(waiting.get());
  // The lock file is created closed to others.
  EXPECT_EQ(fs::status(at("the.lock")).permissions(), fs::perms(0600));
}

TEST_F(Folder, AWaiterOnAnUnlinkedLockFileTakesTheNewOneInstead) {
  auto folder = Directory::open(root_.string());
  ASSERT_TRUE(folder);
  auto holder = LockFile::open(folder.value(), "the.lock");
  // The waiter opens the file under the name now. It is about to block on a file that will be
  // unlinked while it waits.
  auto waiter = LockFile::open(folder.value(), "the.lock");  // opened the file that is about to go
  ASSERT_TRUE(holder && waiter);
  ASSERT_TRUE(holder.value().lock());
  auto waiting = std::async(std::launch::async, [&] { return waiter.value().lock(); });
  EXPECT_FALSE(takesWithin(waiting, 100ms));

  // The holder still holds the old file, and the waiter is still blocked on it.
  ASSERT_EQ(::unlink(at("the.lock").c_str()), 0);
  auto newcomer = LockFile::open(folder.value(), "the.lock");  // creates a fresh file
  ASSERT_TRUE(newcomer);
  ASSERT_TRUE(newcomer.value().lock());
  holder.value().unlock();
  // Getting the old, now nameless file's lock must not end the wait. lock() has to go on to the
  // file now under the name, which the newcomer holds.
  EXPECT_FALSE(takesWithin(waiting, 300ms)) << "the old file is free, but it is no longer the lock";
  newcomer.value().unlock();
  ASSERT_TRUE(takesWithin(waiting, 10s));
  EXPECT_TRUE(waiting.get());
  struct stat named {};
  struct stat locked {};
  // After the wait, the waiter's descriptor and the name must be the same object, so the lock it
  // holds is the one others will find.
  ASSERT_EQ(::stat(at("the.lock").c_str(), &named), 0);
  ASSERT_EQ(::fstat(waiter.value().fd(), &locked), 0);
  EXPECT_TRUE(sameObject(named, locked));
}

// target is 0600 and owned by the test, so hard.lock differs from a fresh file only in having a
// second name, and that alone earns EPERM.
TEST_F(Folder, LockFileRefusesLinksSharedAndForeignFiles) {
  auto folder = Directory::open(root_.string());
  ASSERT_TRUE(folder);
  std::ofstream(at("target")) << "";
  fs::permissions(at("target"), fs::perms(0600));
  fs::create_symlink(at("target"), at("symbolic.lock"));
  fs::create_hard_link(at("target"), at("hard.lock"));
  std::ofstream(at("shared.lock")) << "";
  fs::permissions(at("shared.lock"), fs::perms(0644));
  struct Row {
    const char* name;
    int error;
  };
  const std::vector<Row> rows = {
      {"fresh.lock", 0}, {"symbolic.lock", ELOOP}, {"hard.lock", EPERM}, {"shared.lock", EPERM}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(codeOf(LockFile::open(folder.value(), row.name)), row.error);
  }
}

// An empty handler makes SIGALRM interrupt a blocked call instead of ending the process, which is
// the default action for that signal.
void nothing(int) {}

TEST(DescriptorIo, ExactReadsSurviveInterruptionsAndReportAShortEnd) {
  // A timer interrupts the blocked read again and again while the data trickles in.
  struct sigaction action {};
  action.sa_handler = nothing;  // no SA_RESTART: read fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  // 2000 µs first and then every 2000 µs. Over the roughly 120 ms the writer takes, the blocked
  // read is interrupted dozens of times.
  itimerval timer{{0, 2000}, {0, 2000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The writer blocks SIGALRM, so the signal goes to the main thread, the one blocked in read.
  std::thread writer([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // One byte every 20 ms, so a single readExact must collect its bytes over several reads.
    for (char c : std::string("abcdef")) {
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(writeAll(ends[1], std::string_view(&c, 1)));
    }
    ::close(ends[1]);
  });
  // Trace: the first call asks for 4 and gets "abcd". The second asks for 4, finds only "ef"
  // before the writer closes, and so must fail with ENODATA rather than return a short read.
  std::array<std::uint8_t, 4> first{};
  const SystemStatus read = readExact(ends[0], first);
  std::array<std::uint8_t, 4> rest{};
  const SystemStatus shortRead = readExact(ends[0], rest);
  writer.join();
  // The timer and handler are restored before any ASSERT, which would return early and leave
  // SIGALRM firing into later tests.
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  ::close(ends[0]);
  ASSERT_TRUE(read) << read.error().operation;
  EXPECT_EQ(std::string(first.begin(), first.end()), "abcd");
  ASSERT_FALSE(shortRead);
  // SystemError compares both the code and the operation name.
  EXPECT_EQ(shortRead.error(), (SystemError{ENODATA, "read"}));
}

TEST(DescriptorIo, ReadToEndStopsAtItsLimit) {
  char name[] = "/tmp/vorlune-read-to-end-XXXXXX";
  // Unlinked straight away: the descriptor keeps the file alive, and it disappears when fd closes.
  UniqueFd fd(::mkstemp(name));
  ASSERT_TRUE(fd.valid());
  ::unlink(name);
  ASSERT_TRUE(writeAll(fd.get(), std::string(100'000, 'z')));
  struct Row {
    std::size_t limit;
    int error;
  };
  // The limit is inclusive: exactly 100000 bytes fit under 100000, and 99999 is one byte short,
  // giving EFBIG.
  for (const Row row : {Row{100'000, 0}, Row{99'999, EFBIG}}) {
    SCOPED_TRACE(row.limit);
    // writeAll and the previous row leave the position at the end, so each row starts again from
    // 0.
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    const auto text = readToEnd(fd.get(), row.limit);
    EXPECT_EQ(codeOf(text), row.error);
    if (text) {
      EXPECT_EQ(text.value().size(), 100'000u);
    }
  }
}

TEST(DescriptorIo, ReadExactAtReadsFromItsOffsetAndLeavesThePosition) {
  char name[] = "/tmp/vorlune-read-at-XXXXXX";
  UniqueFd fd(::mkstemp(name));
  ASSERT_TRUE(fd.valid());
  ::unlink(name);
  ASSERT_TRUE(writeAll(fd.get(), std::string_view("abcdefg")));
  // The position is moved to 1 here and checked at the end, showing that readExactAt reads at its
  // own offset without moving it.
  ASSERT_EQ(::lseek(fd.get(), 1, SEEK_SET), 1);
  struct Row {
    const char* name;
    std::uint64_t offset;
    std::size_t size;
    int error;
    std::string bytes;
  };
  // The file is "abcdefg", 7 bytes. Offset 4 + 3 ends exactly at 7; 5 + 3 would need byte 8; and
  // offset 7 has no bytes left, so both give ENODATA.
  const Row rows[] = {
      {"control: from the start", 0, 4, 0, "abcd"},
      {"up to the end exactly", 4, 3, 0, "efg"},
      {"past the end", 5, 3, ENODATA, ""},
      {"at the end", 7, 1, ENODATA, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> into(row.size);
    const SystemStatus read = readExactAt(fd.get(), into, row.offset);
    EXPECT_EQ(read ? 0 : read.error().code, row.error);
    if (read) {
      EXPECT_EQ(std::string(into.begin(), into.end()), row.bytes);
    }
  }
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 1);
}

}  // namespace
}  // namespace vorlune::platform
