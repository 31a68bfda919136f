// The FileSystem contract, asked of the real file system (in a fresh folder) and of the in-memory
// one alike; then the fault-injecting wrapper in front of each.
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/files/forwarding_file_system.h"
#include "platform/files/memory_file_system.h"

namespace vorlune::platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  // A view of the text's bytes without a copy. It is valid only while the text lives, which here
  // is the string literal or caller's string.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class Kind { posix, memory };

// Both kinds run the same tests through files_. Posix gets a fresh mkdtemp folder and the shared
// posixFileSystem(); memory gets "/work" in this fixture's own MemoryFileSystem.
class FileSystemContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::posix) {
      char pattern[] = "/tmp/vorlune-files-test-XXXXXX";
      ASSERT_NE(::mkdtemp(pattern), nullptr);
      root_ = pattern;
      files_ = &posixFileSystem();
    } else {
      root_ = "/work";
      // The root has to be made in the memory file system before anything can be created under it.
      ASSERT_TRUE(memory_.createDirectories(root_));
      files_ = &memory_;
    }
  }
  void TearDown() override {
    // Only the posix kind leaves anything on disk.
    if (GetParam() == Kind::posix) fs::remove_all(root_);
  }

  std::string at(const std::string& name) const { return root_ + "/" + name; }

  void write(const std::string& path, std::string_view text) {
    // createExclusive fails on an existing name, so write() creates files only; the count written
    // and the close are asserted too.
    auto file = files_->createExclusive(path);
    ASSERT_TRUE(file) << path;
    auto wrote = file.value()->write(bytesOf(text));
    ASSERT_TRUE(wrote);
    EXPECT_EQ(wrote.value(), text.size());
    ASSERT_TRUE(file.value()->close());
  }

  std::optional<std::string> read(const std::string& path) {
    auto file = files_->openForReading(path);
    if (!file) return std::nullopt;
    // One read into a 64 KiB (1 << 16) buffer, trimmed to the count read. The test files are a few
    // bytes long.
    std::string text(1 << 16, '\0');
    auto got = file.value()->read(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    if (!got) return std::nullopt;
    text.resize(got.value());
    return text;
  }

  void symbolicLink(const std::string& path, const std::string& target) {
    // The link is made outside the FileSystem interface: by symlink(2) for posix, and by the
    // memory file system's own call otherwise.
    if (GetParam() == Kind::posix) {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    } else {
      memory_.makeSymbolicLink(path, target);
    }
  }

  std::string root_;
  MemoryFileSystem memory_;
  FileSystem* files_ = nullptr;
};

TEST_P(FileSystemContract, WriteReadSeekLinkRenameRemove) {
  FileSystem& files = *files_;
  ASSERT_TRUE(files.createDirectories(at("a/b/c")));
  // A trailing slash and an existing folder together must still succeed.
  ASSERT_TRUE(files.createDirectories(at("a/b/c/")));  // an existing folder is accepted
  auto made = files.createExclusive(at("a/b/c/f"));
  ASSERT_TRUE(made);
  File& file = *made.value();
  ASSERT_EQ(file.write(bytesOf("hello world")).value(), 11u);
  // "hello world" is 11 bytes. From offset 6 only "world" is left, so a read into 8 bytes returns
  // 5.
  ASSERT_TRUE(file.seek(6));
  std::array<std::uint8_t, 8> buffer{};
  auto got = file.read(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value(), 5u) << "a read at the end of the file is short, not an error";
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "world");
  ASSERT_TRUE(file.sync());
  ASSERT_TRUE(file.close());

  auto info = files.examineNoFollow(at("a/b/c/f"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info.value().kind, PathKind::regularFile);
  EXPECT_EQ(info.value().size, 11u);
  EXPECT_EQ(files.examineNoFollow(at("a/b")).value().kind, PathKind::directory);

  // link makes a second name for the same content. After the rename and removing the first name,
  // only a/h is left, and it still reads the content.
  ASSERT_TRUE(files.link(at("a/b/c/f"), at("a/g")));
  EXPECT_EQ(read(at("a/g")), "hello world");
  ASSERT_TRUE(files.rename(at("a/g"), at("a/h")));
  EXPECT_FALSE(files.existsFollowingLinks(at("a/g")));
  EXPECT_EQ(read(at("a/h")), "hello world");
  ASSERT_TRUE(files.remove(at("a/b/c/f")));
  EXPECT_EQ(read(at("a/h")), "hello world") << "the other name keeps the content";
  ASSERT_TRUE(files.syncFolder(at("a")));
}

TEST_P(FileSystemContract, AnOpenFileOutlivesItsName) {
  write(at("f"), "kept");
  auto open = files_->openForReading(at("f"));
  ASSERT_TRUE(open);
  // Removal takes the name only; the descriptor still reads the 4 bytes.
  ASSERT_TRUE(files_->remove(at("f")));
  std::array<std::uint8_t, 4> buffer{};
  ASSERT_EQ(open.value()->read(buffer).value(), 4u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "kept");
}

TEST_P(FileSystemContract, LinksAreSeenOrFollowedAsAsked) {
  write(at("target"), "x");
  symbolicLink(at("link"), "target");
  symbolicLink(at("dangling"), "missing");
  EXPECT_EQ(files_->examineNoFollow(at("link")).value().kind, PathKind::symbolicLink);
  EXPECT_TRUE(files_->existsFollowingLinks(at("link")));
  // A dangling link is still seen as a link when not followed, but does not exist when followed.
  EXPECT_EQ(files_->examineNoFollow(at("dangling")).value().kind, PathKind::symbolicLink);
  EXPECT_FALSE(files_->existsFollowingLinks(at("dangling")));
  EXPECT_EQ(read(at("link")), "x");
}

TEST_P(FileSystemContract, FailuresCarryTheirErrno) {
  write(at("file"), "x");
  struct Row {
    const char* name;
    std::function<SystemStatus()> call;
    int error;
  };
  // Drops a result's value and keeps only success or its error, so calls returning different types
  // share one table.
  auto status = [](auto result) -> SystemStatus {
    if (result) return {};
    return result.error();
  };
  FileSystem& f = *files_;
  // Rows run in order: "fresh" exists for the link row only because the control row created it
  // first.
  const std::vector<Row> rows = {
      {"control: a fresh name is created", [&] { return status(f.createExclusive(at("fresh"))); }, 0},
      {"open a missing file", [&] { return status(f.openForReading(at("missing"))); }, ENOENT},
      {"examine a missing file", [&] { return status(f.examineNoFollow(at("missing"))); }, ENOENT},
      {"create over an existing file", [&] { return status(f.createExclusive(at("file"))); }, EEXIST},
      {"create in a missing folder", [&] { return status(f.createExclusive(at("no/file"))); }, ENOENT},
      {"link onto an existing name", [&] { return f.link(at("file"), at("fresh")); }, EEXIST},
      {"link a missing file", [&] { return f.link(at("missing"), at("other")); }, ENOENT},
      {"rename a missing file", [&] { return f.rename(at("missing"), at("other")); }, ENOENT},
      {"remove a missing file", [&] { return f.remove(at("missing")); }, ENOENT},
      {"folders through a file", [&] { return f.createDirectories(at("file/sub")); }, ENOTDIR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SystemStatus result = row.call();
    EXPECT_EQ(result ? 0 : result.error().code, row.error);
  }
}

TEST_P(FileSystemContract, ReplaceFileSwapsTheWholeContentOrNothing) {
  write(at("doc"), "old");
  ASSERT_TRUE(replaceFile(*files_, at("doc"), bytesOf("new content")));
  EXPECT_EQ(read(at("doc")), "new content");

  // The wrapper forwards to the file system under test. An empty path in a fault matches any path,
  // so here every rename fails with EIO.
  ForwardingFileSystem failing(*files_);
  failing.fail({FileOperation::rename, "", EIO});
  const SystemStatus failed = replaceFile(failing, at("doc"), bytesOf("lost"));
  ASSERT_FALSE(failed);
  // The error names "rename", the step that failed, and the earlier content is still whole.
  EXPECT_EQ(failed.error(), (SystemError{EIO, "rename"}));
  EXPECT_EQ(read(at("doc")), "new content");
  std::vector<std::string> names;
  // The folder is listed by each kind's own means, so a leftover temporary name would show.
  if (GetParam() == Kind::posix) {
    for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename());
  } else {
    names = *memory_.namesIn(root_);
  }
  EXPECT_EQ(names, std::vector<std::string>{"doc"}) << "no temporary file is left";
}

TEST_P(FileSystemContract, FaultsFireOnTheChosenOperationPathAndOccurrence) {
  ForwardingFileSystem failing(*files_);
  // The fault fields are operation, path, errno and, optionally, which occurrence fires. Writes to
  // "out" fail on the third; the sync fault names another path; any remove fails on the first.
  failing.fail({FileOperation::write, at("out"), ENOSPC, 3});
  failing.fail({FileOperation::sync, at("other"), EIO});
  failing.fail({FileOperation::remove, "", EACCES, 1});
  auto file = failing.createExclusive(at("out"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file.value()->write(bytesOf("1")));
  EXPECT_TRUE(file.value()->write(bytesOf("2")));
  const auto third = file.value()->write(bytesOf("3"));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), (SystemError{ENOSPC, "write"}));
  EXPECT_TRUE(file.value()->write(bytesOf("4"))) << "only the third write fails";
  EXPECT_TRUE(file.value()->sync()) << "the sync fault names another path";
  ASSERT_TRUE(file.value()->close());
  // Only "1", "2" and "4" reached the file; the failed third write added nothing.
  EXPECT_EQ(read(at("out")), "124");
  // The operation in a remove error is named "unlink".
  EXPECT_EQ(failing.remove(at("out")).error(), (SystemError{EACCES, "unlink"}));
  EXPECT_TRUE(failing.remove(at("out"))) << "a fault fires once unless it repeats";
}

// The name lambda gives each instance the suffix Posix or Memory.
INSTANTIATE_TEST_SUITE_P(Both, FileSystemContract, ::testing::Values(Kind::posix, Kind::memory),
                         [](const auto& info) { return info.param == Kind::posix ? "Posix" : "Memory"; });

}  // namespace
}  // namespace vorlune::platform
