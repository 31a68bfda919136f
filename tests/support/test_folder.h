#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vorlune::testing {

// A fresh folder under /tmp, removed (with anything made unwritable restored first) at the end.
class TestFolder {
 public:
  TestFolder() {
    std::string pattern = "/tmp/vorlune-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
  }
  ~TestFolder() {
    std::error_code ignored;
    // Only folders of its own: a link to a folder elsewhere (a copy of the source made of links)
    // must not have its target's modes changed.
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorlune::testing
