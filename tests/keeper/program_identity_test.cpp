/*
 * Tests for the keeper's program identity checks. The first group opens the fixture's program file
 * through Image::open and checks that revalidation notices later changes. The second group records
 * the loaded images, then loads a library and expects both views to report a change. The last test
 * covers the debugger status bits and the loader variables that get a process refused. Each
 * table-driven test calls SetUp again for every row, so each row starts from a fresh folder
 * holding a 200000-byte file with mode 0755.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "keeper/loaded_images.h"
#include "keeper/mapped_images.h"
#include "keeper/program.h"

namespace vorlune::keeper {
namespace {

namespace fs = std::filesystem;

// Gives each test a private folder under the temp directory with one executable file in it, the
// program those tests open.
class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Uses the process id in the folder name, so test programs running at the same time use
    // different folders.
    dir_ = fs::temp_directory_path() / ("keeper-image-" + std::to_string(::getpid()));
    // Clears anything a previous row left behind, such as the twin hard link or the symlinks,
    // because the rows call SetUp again without calling TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "program").string();
    // Writes 200000 bytes, which the control row later expects back as the image's size.
    std::ofstream(file_) << std::string(200000, 'p');
    ::chmod(file_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string file_;
};

TEST_F(ImageFiles, OpenRefusesUnsafeFilesAndPaths) {
  struct Row {
    const char* name;
    // Each arrange step runs after SetUp, so it can change the mode, add links or ignore the file
    // entirely.
    std::function<std::string(const std::string& file, const fs::path& dir)> arrange;  // gives the path to open
    // No error means the open must succeed and report the file's size and digest.
    std::optional<ProgramError> error;
  };
  const Row rows[] = {
      {"control", [](auto& f, auto&) { return f; }, std::nullopt},
      {"group-writable",
       [](auto& f, auto&) {
         ::chmod(f.c_str(), 0775);
         return f;
       },
       ProgramError::UnsafeImage},
      {"other-writable",
       [](auto& f, auto&) {
         ::chmod(f.c_str(), 0757);
         return f;
       },
       ProgramError::UnsafeImage},
      {"not executable",
       [](auto& f, auto&) {
         ::chmod(f.c_str(), 0644);
         return f;
       },
       ProgramError::UnsafeImage},
      {"second hard link",
       [](auto& f, auto& d) {
         // The file's content and mode are unchanged, and only the link count rises to 2, which
         // alone must make the image unsafe.
         fs::create_hard_link(f, d / "twin");
         return f;
       },
       ProgramError::UnsafeImage},
      {"link as last component",
       [](auto& f, auto& d) {
         // A symlink as the final component fails as Unavailable, a different error from the
         // unsafe-image cases.
         fs::create_symlink(f, d / "link");
         return (d / "link").string();
       },
       ProgramError::Unavailable},
      {"link as a folder",
       [](auto&, auto& d) {
         // A symlinked folder earlier in the path also fails as Unavailable, even though it
         // resolves to the same file.
         fs::create_directory_symlink(d, d / "dirlink");
         return (d / "dirlink" / "program").string();
       },
       ProgramError::Unavailable},
      {"relative path", [](auto&, auto&) { return std::string("program"); }, ProgramError::UnsafeImage},
      {"dot-dot component", [](auto&, auto& d) { return (d / ".." / d.filename() / "program").string(); },
       ProgramError::UnsafeImage},
      {"129 named components",
       [](auto&, auto&) {
         std::string p;
         // Builds "/a" repeated 129 times, which is 129 components and 258 characters. The
         // expected error is Bounds rather than Unavailable, although the path names nothing on
         // disk.
         for (int i = 0; i < 129; ++i) p += "/a";
         return p;
       },
       ProgramError::Bounds},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Re-runs the fixture setup so the row sees a fresh file. This undoes the chmod calls and
    // links made by earlier rows.
    SetUp();
    const auto opened = Image::open(row.arrange(file_, dir_));
    // An image is present exactly when no error is expected.
    EXPECT_EQ(opened.image.has_value(), !row.error);
    if (row.error) {
      EXPECT_EQ(opened.error, *row.error);
    } else {
      EXPECT_EQ(opened.image->bytes, 200000u);
      // A SHA-256 digest is 32 bytes, so its hex form is 64 characters.
      EXPECT_EQ(opened.image->sha256.size(), 64u);
    }
  }
}

TEST_F(ImageFiles, RevalidationNoticesAReplacedOrTouchedFile) {
  struct Row {
    const char* name;
    std::function<void(const std::string& file)> change;
    Validation result;
  };
  const Row rows[] = {
      {"control: nothing changed", [](auto&) {}, kUnchanged},
      {"new modification time",
       [](auto& f) {
         // UTIME_OMIT leaves the access time as it is. The modification time becomes 12345 seconds
         // past the epoch, while the content stays the same.
         const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ::utimensat(AT_FDCWD, f.c_str(), times, 0);
       },
       code(ProgramError::Changed)},
      {"replaced by a new inode",
       [](auto& f) {
         // The replacement has the same bytes and mode and is renamed over the original. Only the
         // inode differs, and that alone must count as Changed.
         const std::string other = f + ".new";
         std::ofstream(other) << std::string(200000, 'p');
         ::chmod(other.c_str(), 0755);
         ::rename(other.c_str(), f.c_str());
       },
       code(ProgramError::Changed)},
      {"made group-writable", [](auto& f) { ::chmod(f.c_str(), 0775); }, code(ProgramError::UnsafeImage)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    // The image is opened before the change, and revalidate compares against what was recorded at
    // this point.
    const auto opened = Image::open(file_);
    ASSERT_TRUE(opened.image);
    row.change(file_);
    EXPECT_EQ(opened.image->revalidate(), row.result);
  }
}

TEST(LoadedImages, ALoadedLibraryChangesTheSet) {
  // The test is skipped rather than failed when not running as root.
  if (::geteuid() != 0) GTEST_SKIP() << "the mapped files are opened through /proc/self/map_files, which needs root, as the keeper runs";
  const auto captured = capture_loaded_images();
  ASSERT_TRUE(captured.set);
  // The main program's header comes first in the captured set.
  EXPECT_EQ(captured.set->headers.front(), main_image_header());
  EXPECT_EQ(revalidate_loaded_images(*captured.set), kUnchanged);
  const auto mapped = observe_mapped_set(*captured.set);
  ASSERT_TRUE(mapped.images) << static_cast<int>(mapped.error);
  // Observing the mapped files gives one image per captured header.
  EXPECT_EQ(mapped.images->size(), captured.set->headers.size());

  // Loading a library adds an image that was not captured. Both the loaded-image check and the
  // mapped-file check must then report Changed.
  void* library = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  EXPECT_EQ(revalidate_loaded_images(*captured.set), code(ProgramError::Changed));
  EXPECT_EQ(observe_mapped_set(*captured.set).error, ProgramError::Changed);
  ::dlclose(library);
}

TEST(ProgramIdentity, DebuggedStatusAndLoaderVariables) {
  // A tracer id of 0 means no tracer, so only the valid bit is set. A nonzero id such as 812 adds
  // the debugged bit.
  EXPECT_EQ(dynamic_status(true, 0), kStatusValid);
  EXPECT_EQ(dynamic_status(true, 812), kStatusValid | kStatusDebugged);
  EXPECT_EQ(dynamic_status(true, std::nullopt), kStatusValid | kStatusDebugged) << "an unknown tracer counts";
  struct Row {
    const char* variable;
    bool refused;
  };
  // Only names that begin with "LD_" or "DYLD_" are refused. "LD" without an underscore, a longer
  // name ending in "LD_PRELOAD", and the prefix appearing in a value all pass.
  const Row rows[] = {{"PATH=/bin", false},
                      {"LD=1", false},
                      {"DYLD=1", false},
                      {"XLD_PRELOAD=1", false},
                      {"A=LD_PRELOAD", false},
                      {"LD_=1", true},
                      {"DYLD_=1", true},
                      {"LD_PRELOAD=/x.so", true},
                      {"DYLD_INSERT_LIBRARIES=x", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variable);
    // The array ends with a null pointer, and HOME comes first, so the check must look past the
    // first entry.
    char* environment[] = {const_cast<char*>("HOME=/root"), const_cast<char*>(row.variable), nullptr};
    EXPECT_EQ(has_loader_variable(environment), row.refused);
  }
}

}  // namespace
}  // namespace vorlune::keeper
