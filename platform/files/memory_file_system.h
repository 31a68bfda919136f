#pragma once
// The fake file system: a tree of folders, files and links in memory. Paths are taken as written
// (no "." or ".." resolution, repeated and trailing slashes collapsed); relative paths are names in
// a working folder of their own. Files keep their content after their last name is removed while
// an open File still holds them, as on disk.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/file_system.h"

namespace vorlune::platform {

class MemoryFileSystem final : public FileSystem {
 public:
  MemoryFileSystem();

  SystemResult<PathInfo> examineNoFollow(const std::string& path) override;
  bool existsFollowingLinks(const std::string& path) override;
  SystemStatus createDirectories(const std::string& path) override;
  SystemResult<std::unique_ptr<File>> openForReading(const std::string& path) override;
  SystemResult<std::unique_ptr<File>> createExclusive(const std::string& path, unsigned mode = 0666) override;
  SystemStatus link(const std::string& from, const std::string& to) override;
  SystemStatus rename(const std::string& from, const std::string& to) override;
  SystemStatus remove(const std::string& path) override;
  SystemStatus syncFolder(const std::string& path) override;

  // Setting up and looking at the tree in tests.
  void writeFile(const std::string& path, std::string_view content);
  void makeSymbolicLink(const std::string& path, const std::string& target);
  std::optional<std::string> contentOf(const std::string& path) const;
  // Names in a folder, sorted; nullopt when it is no folder.
  std::optional<std::vector<std::string>> namesIn(const std::string& folder) const;

  struct Node {
    PathKind kind = PathKind::regularFile;
    std::shared_ptr<std::string> content;  // shared by hard links and open files
    std::string target;                    // of a symbolic link
  };

 private:
  Node* find(const std::string& path);
  const Node* find(const std::string& path) const;
  // The node at `path`, links followed (at most 40 of them).
  const Node* resolve(const std::string& path) const;
  SystemStatus requireParentFolder(const std::string& path, const char* operation) const;

  std::map<std::string, Node> nodes_;  // by normalized path; the roots "/" and "." are folders
};

}  // namespace vorlune::platform
