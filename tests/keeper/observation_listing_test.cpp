// One observation reads each kernel listing once and answers every check from that reading;
// the next observation reads again, so a change made in between is seen there and only there.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "keeper/kernel_listing.h"
#include "keeper/mapped_images.h"
#include "keeper/process_scope.h"
#include "platform/sockets/linux_peer_kernel.h"

namespace vorlune::keeper {
namespace {

namespace fs = std::filesystem;

// Returns the address of this function itself. That address lies in the executable mapping of the
// test binary, so region lookups always have a mapping that surely exists.
std::uintptr_t code_address() { return reinterpret_cast<std::uintptr_t>(&code_address); }

// Both lookups must be present and agree on every listed field. Two empty results count as
// different, so a lookup that fails on both sides still fails the row.
bool same_region(const std::optional<MemoryRegion>& a, const std::optional<MemoryRegion>& b) {
  return a && b && a->start == b->start && a->end == b->end && a->inode == b->inode && a->path == b->path &&
         a->read == b->read && a->write == b->write && a->execute == b->execute && a->offset == b->offset;
}

// Each row asks the same KernelListing a question and compares its answer with a fresh read from
// the matching free function. The control row checks only the pid against getpid.
TEST(KernelListing, OneReadingAnswersLikeAFreshOne) {
  KernelListing listing;
  struct Row {
    const char* name;
    std::function<bool()> same;
  };
  // The lambdas capture `listing` by reference, so every row is answered from that one object and
  // its single reading, while the other side is read anew on each call.
  const Row rows[] = {
      {"control: own pid", [&] { return listing.own_pid() == ::getpid(); }},
      {"boot identity", [&] { return listing.boot_identity() && listing.boot_identity() == current_boot_identity(); }},
      {"process scope",
       [&] {
         // A new capture on each call, so it is compared against what the listing holds from its
         // reading.
         const auto fresh = capture_current_process();
         return listing.process_scope().scope && listing.process_scope().scope == fresh.scope;
       }},
      {"region of this code",
       [&] { return same_region(listing.region_at(code_address()), region_at(code_address())); }},
      {"region asked twice",
       [&] { return same_region(listing.region_at(code_address()), listing.region_at(code_address())); }},
      {"status of the mapped file",
       [&] {
         // Read through /proc/self/map_files, which needs root, as the keeper runs.
         if (::geteuid() != 0) return true;
         // Without a region both sides become nullopt and the check below fails, rather than
         // passing on two empty answers.
         const auto region = listing.region_at(code_address());
         const auto held = region ? listing.mapped_file_status(*region) : std::nullopt;
         const auto fresh = region ? mapped_file_status(*region) : std::nullopt;
         // The file status is compared by inode, device, size and mode only; other stat fields are
         // not checked.
         return held && fresh && held->inode == fresh->inode && held->device == fresh->device &&
                held->size == fresh->size && held->mode == fresh->mode;
       }},
      {"own record", [&] { return listing.own_record() && listing.own_record()->pid == ::getpid(); }},
  };
  // SCOPED_TRACE puts the row name in any failure message. EXPECT_TRUE keeps the loop going, so
  // one failing row does not hide the later ones.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.same());
  }
}

TEST(KernelListing, AMappingMadeAfterTheReadingIsSeenByTheNextObservationOnly) {
  // The pid in the name keeps test processes that run at the same time from sharing one file.
  const fs::path file = fs::temp_directory_path() / ("keeper-listing-" + std::to_string(::getpid()));
  // Writes 8192 bytes so the 8192-byte mapping below is fully backed by the file.
  std::ofstream(file) << std::string(8192, 'm');
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  // The file's inode is kept so the mapping can be recognised in a listing by inode, since its
  // address is only known after mmap.
  ASSERT_EQ(::fstat(fd, &st), 0);

  KernelListing before;
  ASSERT_TRUE(before.region_at(code_address()));  // the reading is made here
  void* mapped = ::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto address = reinterpret_cast<std::uintptr_t>(mapped);

  EXPECT_FALSE(before.region_at(address));
  // A new KernelListing makes a new reading, which must show the mapping with the file's inode.
  const auto seen = KernelListing().region_at(address);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->inode, st.st_ino);

  ::munmap(mapped, 8192);
  // After munmap the address may be free or reused by another mapping. The check only requires
  // that the file's inode is no longer found there.
  const auto gone = KernelListing().region_at(address);
  EXPECT_TRUE(!gone || gone->inode != st.st_ino);
  ::close(fd);
  // The fd is closed before removal, and the mapping is already gone, so nothing still uses the
  // file.
  fs::remove(file);
}

// A child that takes the unprivileged user id once it reads a byte on `go`, says so on `done`,
// and then waits to be killed.
pid_t waiting_child(int go, int done) {
  // The parent gets the child's pid, or -1 if fork fails, which the caller's ASSERT_GT rejects.
  const pid_t child = ::fork();
  if (child == 0) {
    char byte = 0;
    // Exit codes 2 and 3 tell a failed read or setresuid apart from a failed write. On success the
    // child only returns from pause when a signal ends it.
    if (::read(go, &byte, 1) != 1 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    if (::write(done, &byte, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  return child;
}

// Observations group queries: between beginObservation and endObservation the answers come from
// one reading, and a change only shows in the next observation.
TEST(PeerKernelObservation, FactsAreHeldWithinOneObservationAndReadAgainAfterIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the child changes its user id, which needs root";
  int go[2];
  int done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = waiting_child(go[0], done[1]);
  ASSERT_GT(child, 0);
  platform::sockets::LinuxPeerKernel kernel;
  // The task is opened before any observation and stays usable across all three observations
  // below, until releaseTask.
  auto task = kernel.openTask(child);
  ASSERT_TRUE(task);

  kernel.beginObservation();
  auto start = kernel.processStart(child);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->uid, 0u);
  char byte = 1;
  // Writing to `go` lets the child change its user id. The blocking read on `done` returns only
  // after the change is made, so the next query comes after it.
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  ASSERT_EQ(::read(done[0], &byte, 1), 1);
  start = kernel.processStart(child);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->uid, 0u) << "one observation answers from its one reading";
  kernel.endObservation();

  kernel.beginObservation();
  start = kernel.processStart(child);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->uid, 65534u) << "the next observation reads again";
  auto named = kernel.taskPid(*task);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child is killed and reaped inside the same observation, yet the held reading still names
  // it.
  named = kernel.taskPid(*task);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, child);
  kernel.endObservation();

  // The next observation reads again and sees the exit.
  kernel.beginObservation();
  EXPECT_FALSE(kernel.processStart(child));
  named = kernel.taskPid(*task);
  ASSERT_TRUE(named);
  // A task whose process has exited is reported as pid -1, not as a missing answer.
  EXPECT_EQ(*named, -1);
  auto rights = kernel.taskRights(*task);
  ASSERT_TRUE(rights);
  EXPECT_TRUE(rights->dead);
  kernel.endObservation();

  // Outside an observation nothing is held at all.
  EXPECT_FALSE(kernel.processStart(child));
  // The task is released and the four pipe ends are closed after the last observation.
  kernel.releaseTask(*task);
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace vorlune::keeper
