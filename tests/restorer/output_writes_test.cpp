// How the restored bytes reach the temporary file: every write() at most one piece long, in order,
// each batch's writeback started after its writes, and one sync after the last write.
#include <cerrno>
#include <sstream>

#include "platform/files/forwarding_file_system.h"
#include "restorer/command_line.h"
#include "tests/restorer/test_support.h"

namespace vorlune::restorer::testing {
namespace {

// One entry per recorded call, appended in the order the calls happen; a kSync entry carries zero
// offset and zero length, and a kWrite entry's offset stays zero.
struct FileEvent {
  enum Kind { kWrite, kWriteback, kSync } kind;
  std::uint64_t offset = 0;  // writeback only
  std::uint64_t length = 0;  // bytes written, or the writeback's length
};

// The real disk, with every write, writeback hint and sync of the files it creates noted in order.
class RecordingFileSystem final : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  // Only files created through this call are wrapped, so files opened in any other way pass
  // through unrecorded; a failed create returns its error unchanged and notes nothing.
  platform::SystemResult<std::unique_ptr<platform::File>> createExclusive(const std::string& path,
                                                                          unsigned mode) override {
    auto file = ForwardingFileSystem::createExclusive(path, mode);
    if (!file) return file;
    // The wrapper holds a reference to this system's events vector, so it is valid only while the
    // RecordingFileSystem lives.
    return std::unique_ptr<platform::File>(std::make_unique<RecordingFile>(std::move(file).value(), events));
  }

  // Shared by every file this system creates, and left public so the test can read it once the
  // restore has returned.
  std::vector<FileEvent> events;

 private:
  class RecordingFile final : public platform::File {
   public:
    RecordingFile(std::unique_ptr<platform::File> inner, std::vector<FileEvent>& events)
        : inner_(std::move(inner)), events_(events) {}
    platform::SystemResult<std::size_t> read(std::span<std::uint8_t> into) override { return inner_->read(into); }
    // The requested span size is noted before the inner write runs, so a short or failing write is
    // still recorded at its full length.
    platform::SystemResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
      events_.push_back({FileEvent::kWrite, 0, bytes.size()});
      return inner_->write(bytes);
    }
    platform::SystemStatus seek(std::uint64_t position) override { return inner_->seek(position); }
    // Noted before forwarding; the hint returns nothing, so there is no outcome to check.
    void startWriteback(std::uint64_t offset, std::uint64_t length) override {
      events_.push_back({FileEvent::kWriteback, offset, length});
      inner_->startWriteback(offset, length);
    }
    // Noted even when the sync then fails.
    platform::SystemStatus sync() override {
      events_.push_back({FileEvent::kSync, 0, 0});
      return inner_->sync();
    }
    platform::SystemStatus close() override { return inner_->close(); }

   private:
    std::unique_ptr<platform::File> inner_;
    std::vector<FileEvent>& events_;
  };
};

// The writes' lengths, and the end offset of each writeback, in the order they happened; fails
// the test if a writeback does not start where the previous one ended or anything follows the sync.
struct WriteShape {
  std::vector<std::uint64_t> writes;
  std::vector<std::uint64_t> writeback_ends;
  // The running total of written bytes at the moment of the latest writeback hint.
  std::uint64_t written_before_last_writeback = 0;
};

// Walks the events once, keeping the bytes written and the end of the last writeback; e.g. three
// writes of 1000, 2000 and 3000, each followed by its writeback, give writes {1000, 2000, 3000}
// and writeback ends {1000, 3000, 6000}.
WriteShape shape_of(const std::vector<FileEvent>& events) {
  WriteShape shape;
  std::uint64_t written = 0;
  std::uint64_t written_back = 0;
  bool synced = false;
  for (const FileEvent& event : events) {
    // Checked at the top of each pass, so any event after the first sync fails the test, a second
    // sync included.
    EXPECT_FALSE(synced) << "a file operation after the sync";
    if (event.kind == FileEvent::kWrite) {
      shape.writes.push_back(event.length);
      written += event.length;
    } else if (event.kind == FileEvent::kWriteback) {
      EXPECT_EQ(event.offset, written_back);
      written_back = event.offset + event.length;
      // For a batch of records 2*4096+10 and 4096+20 at piece 4096, five writes total 12318 bytes
      // and the single writeback must run from 0 to 12318.
      EXPECT_EQ(written_back, written) << "a writeback must cover exactly what its batch wrote";
      shape.writeback_ends.push_back(written_back);
      shape.written_before_last_writeback = written;
    } else {
      synced = true;
    }
  }
  // A restore that never syncs fails the test here.
  EXPECT_TRUE(synced);
  return shape;
}

// Wraps the platform file system in the restorer's view with the given piece size and runs the
// command line; standard output is dropped, standard error is returned through err, and the exit
// status is the result.
int restore_through(platform::FileSystem& files, std::size_t piece, const std::string& archive,
                    const std::string& destination, int workers, std::string& err) {
  std::unique_ptr<FileSystem> file_system = restorer_view_of(files, piece);
  std::ostringstream out, error;
  const int status = run_command_line({"restore", archive, destination, "--workers", std::to_string(workers)},
                                      *file_system, out, error);
  err = error.str();
  return status;
}

TEST(OutputWrites, EveryWriteIsAtMostOnePieceAndBatchesStartTheirWriteback) {
  constexpr std::size_t kPiece = 4096;
  struct Case {
    const char* name;
    std::size_t piece;
    std::vector<std::size_t> raw_records;  // sizes; a 0 is a reference copy of the record before
    int workers;
    std::vector<std::uint64_t> writes;
    std::vector<std::uint64_t> writeback_ends;
  };
  // In the reference row the 8202-byte record is copied again as 4096, 4096 and 10, then the
  // 100-byte record follows; both land in the second writeback, ending at 2*8202+100 = 16504.
  const std::vector<Case> cases = {
      {"records below a piece are written whole (control)",
       kPiece,
       {1000, 2000, 3000},
       1,
       {1000, 2000, 3000},
       {1000, 3000, 6000}},
      {"a record of exactly one piece", kPiece, {kPiece}, 1, {kPiece}, {kPiece}},
      {"one byte over a piece", kPiece, {kPiece + 1}, 1, {kPiece, 1}, {kPiece + 1}},
      {"a batch of two records, each split on its own",
       kPiece,
       {2 * kPiece + 10, kPiece + 20},
       2,
       {kPiece, kPiece, 10, kPiece, 20},
       {3 * kPiece + 30}},
      {"a reference copy is split too and written back with the next batch",
       kPiece,
       {2 * kPiece + 10, 0, 100},
       1,
       {kPiece, kPiece, 10, kPiece, kPiece, 10, 100},
       {2 * kPiece + 10, 4 * kPiece + 120}},
      {"the program's own piece size",
       kOutputWritePieceBytes,
       {kOutputWritePieceBytes * 2 + 1},
       1,
       {kOutputWritePieceBytes, kOutputWritePieceBytes, 1},
       {kOutputWritePieceBytes * 2 + 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    ArchiveWriter writer;
    std::size_t previous = 0;
    // A 0 refers back to the latest raw record: `at - previous` is that record's start, because it
    // ended exactly where the content now ends.
    for (std::size_t i = 0; i < c.raw_records.size(); ++i) {
      const std::uint64_t at = writer.content().size();
      if (c.raw_records[i] == 0) {
        writer.add_reference(at - previous, previous);
      } else {
        writer.add_raw(sample_bytes(c.raw_records[i], static_cast<std::uint32_t>(i)));
        // Only raw records set `previous`, so a run of zeros copies the same length each time.
        previous = c.raw_records[i];
      }
    }
    write_file(dir / "a.archive", writer.build());
    RecordingFileSystem recording(platform::posixFileSystem());
    std::string err;
    // Stops this case on failure, so the shape of a failed restore is never compared.
    ASSERT_EQ(restore_through(recording, c.piece, dir / "a.archive", dir / "out.gguf", c.workers, err), 0) << err;
    EXPECT_EQ(read_file(dir / "out.gguf"), writer.content());
    const WriteShape shape = shape_of(recording.events);
    EXPECT_EQ(shape.writes, c.writes);
    EXPECT_EQ(shape.writeback_ends, c.writeback_ends);
  }
}

TEST(OutputWrites, APieceThatFailsEndsTheRestoreAndLeavesNothing) {
  struct Case {
    const char* name;
    int failing_write;
    int status;
    std::string err;
  };
  // With three pieces, the control row's fault at write 4 is never reached.
  const std::vector<Case> cases = {
      {"the second piece of the first record", 2, 1,
       "native intramodel codec error: I/O error: No space left on "
       "device (os error 28)\n"},
      {"the last piece", 3, 1, "native intramodel codec error: I/O error: No space left on device (os error 28)\n"},
      {"no write fails (control)", 4, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    ArchiveWriter writer;
    // 8193 bytes at piece 4096 are written as 4096, 4096 and 1.
    writer.add_raw(sample_bytes(2 * 4096 + 1, 1));  // three pieces
    write_file(dir / "a.archive", writer.build());
    platform::ForwardingFileSystem failing(platform::posixFileSystem());
    failing.fail({platform::FileOperation::write, "", ENOSPC, c.failing_write});
    std::string err;
    EXPECT_EQ(restore_through(failing, 4096, dir / "a.archive", dir / "out.gguf", 1, err), c.status);
    EXPECT_EQ(err, c.err);
    // On failure only the archive may remain: neither the destination nor the temporary file.
    const std::vector<std::string> left =
        c.status == 0 ? std::vector<std::string>{"a.archive", "out.gguf"} : std::vector<std::string>{"a.archive"};
    EXPECT_EQ(dir.list(), left);
  }
}

}  // namespace
}  // namespace vorlune::restorer::testing
