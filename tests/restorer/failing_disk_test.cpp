// Disk failures in the middle of a restore, through the platform's wrapper that fails the chosen
// operation of the real file system: each ends with its I/O message, and nothing is left under either name.
#include <cerrno>
#include <sstream>

#include "restorer/command_line.h"
#include "platform/files/forwarding_file_system.h"
#include "restorer/errors.h"
#include "tests/restorer/test_support.h"

namespace vorlune::restorer::testing {
namespace {

TEST(FailingDisk, EachFailureReportsItsErrorAndLeavesNoPartialFile) {
  struct Case {
    platform::FileFault fault;
    std::string err;
    std::vector<std::string> left;  // folder content afterwards
  };
  const std::vector<Case> cases = {
      // One write per record of 5000 bytes: the third finds the disk full.
      {{platform::FileOperation::write, "", ENOSPC, 3},
       "I/O error: No space left on device (os error 28)",
       {"a.archive"}},
      {{platform::FileOperation::sync, "", EIO}, "I/O error: Input/output error (os error 5)", {"a.archive"}},
      {{platform::FileOperation::link, "", EACCES}, "I/O error: Permission denied (os error 13)", {"a.archive"}},
      // Only the driver's unlink fails; the command line's cleanup works. The file was linked and
      // verified before the unlink failed: it stays, the run still fails.
      {{platform::FileOperation::remove, "", EACCES},
       "I/O error: Permission denied (os error 13)",
       {"a.archive", "out.gguf"}},
  };
  for (const Case& c : cases) {
    TemporaryDirectory dir;
    ArchiveWriter writer;
    for (std::uint32_t i = 0; i < 6; ++i) writer.add_zstd(sample_bytes(5000, i));
    write_file(dir / "a.archive", writer.build());
    platform::ForwardingFileSystem failing(platform::posixFileSystem());
    failing.fail(c.fault);
    std::unique_ptr<FileSystem> file_system = restorer_view_of(failing);
    std::ostringstream out, err;
    const int status =
        run_command_line({"restore", dir / "a.archive", dir / "out.gguf", "--workers", "2"}, *file_system, out, err);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.str(), "native intramodel codec error: " + c.err + "\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(dir.list(), c.left);
  }
}

TEST(FailingDisk, TheSameFileSystemWithoutFaultsRestores) {
  TemporaryDirectory dir;
  ArchiveWriter writer;
  writer.add_zstd(sample_bytes(5000, 1));
  write_file(dir / "a.archive", writer.build());
  platform::ForwardingFileSystem failing(platform::posixFileSystem());
  std::unique_ptr<FileSystem> file_system = restorer_view_of(failing);
  std::ostringstream out, err;
  EXPECT_EQ(run_command_line({"restore", dir / "a.archive", dir / "out.gguf"}, *file_system, out, err), 0) << err.str();
  EXPECT_EQ(read_file(dir / "out.gguf"), writer.content());
}

}  // namespace
}  // namespace vorlune::restorer::testing
