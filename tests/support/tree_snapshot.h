#pragma once
// A folder tree as a comparable map: relative path -> kind, permission bits and content (a file's
// bytes, a link's target). Links are recorded, never followed.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace vorlune::testing {

inline std::map<std::string, std::string> snapshotTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  if (!fs::exists(fs::symlink_status(root))) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status status = it->symlink_status();
    const auto mode = static_cast<unsigned>(status.permissions()) & 07777;
    std::string description;
    if (fs::is_symlink(status)) {
      description = "link -> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      description = "folder " + std::to_string(mode);
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      description = "file " + std::to_string(mode) + " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    tree[it->path().lexically_relative(root).string()] = description;
  }
  return tree;
}

}  // namespace vorlune::testing
