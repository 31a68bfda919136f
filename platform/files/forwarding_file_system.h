#pragma once
// A file system that hands every call to another one, failing the operations it is told to fail:
// "fail the rename of X", "fail the third write to Y", each with the errno it should report. Tests
// put it in front of the real or the in-memory file system to see what a program does when the
// disk fails at one chosen step.
#include <string>
#include <vector>

#include "platform/files/file_system.h"

namespace vorlune::platform {

enum class FileOperation {
  examine,
  createDirectories,
  open,
  create,
  read,
  write,
  seek,
  sync,
  close,
  link,
  rename,
  remove,
  syncFolder
};

struct FileFault {
  FileOperation operation;
  std::string path;     // the path named (for link and rename, the first); empty: any path
  int error;            // errno to report
  int occurrence = 1;   // fail the Nth matching call, counted per fault
  bool repeat = false;  // and every matching call after it
};

class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

  void fail(FileFault fault) { faults_.push_back(Armed{std::move(fault), 0}); }

  SystemResult<PathInfo> examineNoFollow(const std::string& path) override;
  bool existsFollowingLinks(const std::string& path) override;
  SystemStatus createDirectories(const std::string& path) override;
  SystemResult<std::unique_ptr<File>> openForReading(const std::string& path) override;
  SystemResult<std::unique_ptr<File>> createExclusive(const std::string& path, unsigned mode = 0666) override;
  SystemStatus link(const std::string& from, const std::string& to) override;
  SystemStatus rename(const std::string& from, const std::string& to) override;
  SystemStatus remove(const std::string& path) override;
  SystemStatus syncFolder(const std::string& path) override;

  // The fault that fires now for `operation` on `path`, counting the call; 0 when none.
  int faultFor(FileOperation operation, const std::string& path);

 private:
  struct Armed {
    FileFault fault;
    int seen;
  };
  SystemResult<std::unique_ptr<File>> wrap(SystemResult<std::unique_ptr<File>> opened, const std::string& path);

  FileSystem& inner_;
  std::vector<Armed> faults_;
};

}  // namespace vorlune::platform
