// Disk failures in the middle of a restore, through a file system that wraps the real one and
// fails on command: each ends with its I/O message, and nothing is left under either name.
#include <cerrno>
#include <sstream>

#include "restorer/command_line.h"
#include "restorer/errors.h"
#include "tests/restorer/test_support.h"

namespace vorlune::restorer::testing {
namespace {

enum class Fault { kNone, kWriteNoSpace, kSyncIo, kLinkDenied, kUnlinkDenied };

class FailingOutput final : public OutputFile {
 public:
  FailingOutput(std::unique_ptr<OutputFile> real, Fault fault) : real_(std::move(real)), fault_(fault) {}
  Status read_exact(std::span<std::uint8_t> into) override { return real_->read_exact(into); }
  Status seek(std::uint64_t position) override { return real_->seek(position); }
  Status write_all(ByteView bytes) override {
    written_ += bytes.size();
    if (fault_ == Fault::kWriteNoSpace && written_ > 10'000) return io_error(ENOSPC);
    return real_->write_all(bytes);
  }
  void start_writeback(std::uint64_t offset, std::uint64_t length) override { real_->start_writeback(offset, length); }
  Status full_sync() override { return fault_ == Fault::kSyncIo ? Status(io_error(EIO)) : real_->full_sync(); }
  Status close() override { return real_->close(); }

 private:
  std::unique_ptr<OutputFile> real_;
  Fault fault_;
  std::uint64_t written_ = 0;
};

class FailingFileSystem final : public FileSystem {
 public:
  explicit FailingFileSystem(Fault fault) : fault_(fault) {}
  Result<PathInfo> examine_no_follow(const std::string& path) override { return real().examine_no_follow(path); }
  bool exists_following_links(const std::string& path) override { return real().exists_following_links(path); }
  Status create_directories(const std::string& path) override { return real().create_directories(path); }
  Result<std::unique_ptr<ReadableFile>> open_for_reading(const std::string& path) override {
    return real().open_for_reading(path);
  }
  Result<std::unique_ptr<OutputFile>> create_exclusive(const std::string& path) override {
    VORLUNE_ASSIGN_OR_RETURN(std::unique_ptr<OutputFile> file, real().create_exclusive(path));
    return std::unique_ptr<OutputFile>(std::make_unique<FailingOutput>(std::move(file), fault_));
  }
  Status link(const std::string& from, const std::string& to) override {
    if (fault_ == Fault::kLinkDenied) return io_error(EACCES);
    return real().link(from, to);
  }
  Status remove(const std::string& path) override {
    if (fault_ == Fault::kUnlinkDenied && !unlink_failed_) {
      unlink_failed_ = true;  // only the driver's unlink fails; the command line's cleanup works
      return io_error(EACCES);
    }
    return real().remove(path);
  }
  int process_id() override { return real().process_id(); }

 private:
  static FileSystem& real() { return posix_file_system(); }
  Fault fault_;
  bool unlink_failed_ = false;
};

TEST(FailingDisk, EachFailureReportsItsErrorAndLeavesNoPartialFile) {
  struct Case {
    Fault fault;
    std::string err;
    std::vector<std::string> left;  // folder content afterwards
  };
  const std::vector<Case> cases = {
      {Fault::kWriteNoSpace, "I/O error: No space left on device (os error 28)", {"a.archive"}},
      {Fault::kSyncIo, "I/O error: Input/output error (os error 5)", {"a.archive"}},
      {Fault::kLinkDenied, "I/O error: Permission denied (os error 13)", {"a.archive"}},
      // The file was linked and verified before the unlink failed: it stays, the run still fails.
      {Fault::kUnlinkDenied, "I/O error: Permission denied (os error 13)", {"a.archive", "out.gguf"}},
  };
  for (const Case& c : cases) {
    TemporaryDirectory dir;
    ArchiveWriter writer;
    for (std::uint32_t i = 0; i < 6; ++i) writer.add_zstd(sample_bytes(5000, i));
    write_file(dir / "a.archive", writer.build());
    FailingFileSystem file_system(c.fault);
    std::ostringstream out, err;
    const int status =
        run_command_line({"restore", dir / "a.archive", dir / "out.gguf", "--workers", "2"}, file_system, out, err);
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
  FailingFileSystem file_system(Fault::kNone);
  std::ostringstream out, err;
  EXPECT_EQ(run_command_line({"restore", dir / "a.archive", dir / "out.gguf"}, file_system, out, err), 0) << err.str();
  EXPECT_EQ(read_file(dir / "out.gguf"), writer.content());
}

}  // namespace
}  // namespace vorlune::restorer::testing
