// The disk-image contract, run against the tar images and the in-memory fake, and the secure
// extraction of hostile tar images.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "platform/diskimage/disk_image.h"
#include "tests/support/test_folder.h"
#include "tests/support/tree_snapshot.h"

namespace vorlune::platform {
namespace {

namespace fs = std::filesystem;
using vorlune::testing::snapshotTree;

// Removed with any folder the test closed to writes (a read-only folder in a bundle).
using Scratch = vorlune::testing::TestFolder;

// Parents are made first and the mode is set only after the bytes are written in binary, so a
// read-only mode such as 0444 cannot stop the write.
void writeFile(const fs::path& path, const std::string& content, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

// A small application bundle: nested folders, an executable, a plain file and an inner link.
fs::path makeBundle(const fs::path& parent) {
  // Every kind of entry the contract compares lives under this one folder: nested folders, an
  // executable, a plain file, a relative folder link and a read-only folder.
  const fs::path app = parent / "Vorlune AI.app";
  writeFile(app / "Contents/Info.plist", "<plist/>", fs::perms(0644));
  writeFile(app / "Contents/MacOS/VorluneLocal", "#!/bin/sh\n", fs::perms(0755));
  writeFile(app / "Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";", fs::perms(0644));
  // The target is relative, so the link still resolves after the tree is packed and unpacked
  // elsewhere; an absolute target would point back into the source.
  fs::create_directory_symlink("en.lproj", app / "Contents/Resources/Base.lproj");
  writeFile(app / "Contents/Resources/locked/kept.txt", "kept", fs::perms(0444));
  // Setting 0555 before kept.txt existed would have stopped writeFile from creating it.
  fs::permissions(app / "Contents/Resources/locked", fs::perms(0555));  // its mode only after its content
  return app;
}

// One parameter of the contract: a name that becomes the test's suffix, and a factory that makes a
// fresh DiskImages for each test.
struct Implementation {
  const char* name;
  std::function<std::unique_ptr<DiskImages>()> make;
};

class DiskImageContract : public ::testing::TestWithParam<Implementation> {
 protected:
  // Each test gets its own implementation object and an empty mount folder that already exists,
  // because attach is expected to fill an existing folder and detach to leave it in place.
  void SetUp() override {
    images_ = GetParam().make();
    fs::create_directory(scratch_.path() / "mount");
  }
  fs::path mount() const { return scratch_.path() / "mount"; }
  fs::path image() const { return scratch_.path() / "update.dmg"; }

  Scratch scratch_;
  std::unique_ptr<DiskImages> images_;
};

// Packing asserts first: without an image, nothing after it would mean anything.
TEST_P(DiskImageContract, AttachShowsThePackedTreeAndDetachEmptiesTheMountFolder) {
  const fs::path app = makeBundle(scratch_.path() / "source");
  ASSERT_TRUE(images_->pack(app.string(), image().string()));

  ASSERT_TRUE(images_->attach(image().string(), mount().string()));
  EXPECT_EQ(snapshotTree(mount() / "Vorlune AI.app"), snapshotTree(app));
  // The mount folder must hold the bundle and nothing else: if the bundle's snapshot has N
  // entries, the mount's has N + 1, the extra one being the bundle folder itself.
  EXPECT_EQ(snapshotTree(mount()).size(), snapshotTree(app).size() + 1);

  ASSERT_TRUE(images_->detach(mount().string()));
  // Detach empties the mount folder but keeps it, so the same folder can be attached again.
  EXPECT_TRUE(fs::exists(mount()));
  EXPECT_TRUE(fs::is_empty(mount()));
}

TEST_P(DiskImageContract, AMissingImageDoesNotAttach) {
  // A failed attach must leave no partial content behind.
  EXPECT_FALSE(images_->attach((scratch_.path() / "missing.dmg").string(), mount().string()));
  EXPECT_TRUE(fs::is_empty(mount()));
}

// The name lambda turns each parameter into the suffix of the test's name, so a failure shows as,
// for example, .../tar or .../memory.
INSTANTIATE_TEST_SUITE_P(Implementations, DiskImageContract,
                         ::testing::Values(Implementation{"tar", [] { return std::make_unique<TarDiskImages>(); }},
                                           Implementation{"memory",
                                                          [] { return std::make_unique<MemoryDiskImages>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- hostile tar images

struct HostileEntry {
  // Written into the header exactly as given, including ".." components or a leading "/".
  std::string name;
  // A libarchive file type; a regular file unless the case says otherwise.
  unsigned type = AE_IFREG;
  std::string content;  // a file's bytes, a link's target
  // When true, content is the name of the entry that is linked to, and no data is written.
  bool hardlink = false;
};

// Builds the tar with libarchive's writer directly, so entries can have names and links that no
// real tree on disk could produce.
void writeTar(const fs::path& path, const std::vector<HostileEntry>& entries) {
  archive* out = archive_write_new();
  // The restricted pax format writes plain ustar headers and adds pax extensions only when an
  // entry needs them.
  archive_write_set_format_pax_restricted(out);
  // An ASSERT here returns only from writeTar, not from the test, but it still marks the test as
  // failed.
  ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
  for (const HostileEntry& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_filetype(entry, item.type);
    // Folders get 0755 and every other entry gets 0644, so no case depends on permission bits.
    archive_entry_set_perm(entry, item.type == AE_IFDIR ? 0755 : 0644);
    // Hard links are checked first because the cases type them AE_IFREG. They get no size, so they
    // carry no body.
    if (item.hardlink) {
      archive_entry_set_hardlink(entry, item.content.c_str());
    } else if (item.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, item.content.c_str());
    } else if (item.type == AE_IFREG) {
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    }
    ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK);
    // A body is written only where a size was set above; links and folders have none.
    if (item.type == AE_IFREG && !item.hardlink) archive_write_data(out, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  // Close writes the end-of-archive blocks; freeing without it would leave a truncated archive.
  archive_write_close(out);
  archive_write_free(out);
}

// accepted is whether attach must succeed; a refused case must also leave every file as it was.
struct HostileCase {
  const char* name;
  std::vector<HostileEntry> entries;
  bool accepted;
};

TEST(TarDiskImage, RefusesEntriesThatLeaveTheTreeAndKeepsNothing) {
  // The two controls show the refusals are not blanket. For example, A.app/Versions/B pointing to
  // "../Versions/A" resolves from A.app/Versions back to A.app/Versions/A, which is inside the
  // tree. By contrast, "../../outside" resolved from A.app first reaches the mount folder and then
  // its parent.
  const std::vector<HostileCase> cases = {
      {"control: plain tree with an inner link and hard link",
       {{"A.app/", AE_IFDIR, "", false},
        {"A.app/x", AE_IFREG, "x", false},
        {"A.app/l", AE_IFLNK, "x", false},
        {"A.app/h", AE_IFREG, "A.app/x", true}},
       true},
      {"control: framework links climbing in front and going down through names",
       {{"A.app/", AE_IFDIR, "", false},
        {"A.app/Versions/", AE_IFDIR, "", false},
        {"A.app/Versions/A/", AE_IFDIR, "", false},
        {"A.app/Versions/Current", AE_IFLNK, "A", false},
        {"A.app/Versions/B", AE_IFLNK, "../Versions/A", false},
        {"A.app/l", AE_IFLNK, "Versions/Current/A", false}},
       true},
      {"parent component", {{"A.app/", AE_IFDIR, "", false}, {"../escaped", AE_IFREG, "x", false}}, false},
      {"parent component inside", {{"A.app/../../escaped", AE_IFREG, "x", false}}, false},
      {"absolute name", {{"/tmp/vorlune-escaped", AE_IFREG, "x", false}}, false},
      {"absolute link", {{"A.app/", AE_IFDIR, "", false}, {"A.app/l", AE_IFLNK, "/etc", false}}, false},
      {"link climbing out", {{"A.app/", AE_IFDIR, "", false}, {"A.app/l", AE_IFLNK, "../../outside", false}}, false},
      {"two links whose text cancels: x is A.app again, so y is the mount's parent",
       {{"A.app/", AE_IFDIR, "", false}, {"A.app/x", AE_IFLNK, ".", false}, {"A.app/y", AE_IFLNK, "x/x/../..", false}},
       false},
      {"write through a link", {{"l", AE_IFLNK, ".", false}, {"l/x", AE_IFREG, "x", false}}, false},
      {"hard link out of the tree", {{"A.app/h", AE_IFREG, "../outside", true}}, false},
      {"named pipe", {{"A.app/", AE_IFDIR, "", false}, {"A.app/fifo", AE_IFIFO, "", false}}, false},
  };
  // The mount folder is reached once plainly and once through a linked folder, as under a linked
  // home: the link on the way is the user's, and every refusal must hold all the same.
  for (const bool linked : {false, true}) {
    // Each case gets a fresh scratch folder, so nothing a previous case wrote or refused can hide
    // a difference.
    for (const HostileCase& test : cases) {
      SCOPED_TRACE(std::string(test.name) + (linked ? ", mount folder through a link" : ""));
      Scratch scratch;
      fs::create_directories(scratch.path() / "disk/mount");
      // The "linked" folder points at "disk", so the second pass reaches the same mount folder
      // through a link the refusals must tolerate.
      fs::create_directory_symlink(scratch.path() / "disk", scratch.path() / "linked");
      const fs::path mount = scratch.path() / (linked ? "linked/mount" : "disk/mount");
      writeTar(scratch.path() / "u.dmg", test.entries);
      // The snapshot covers the whole scratch folder, including the image and the link. A refused
      // attach that wrote anywhere, even beside the mount folder, therefore shows as a change.
      const auto before = snapshotTree(scratch.path());
      const fs::path here = fs::current_path();
      TarDiskImages images;
      const auto attached = images.attach((scratch.path() / "u.dmg").string(), mount.string());
      EXPECT_EQ(attached.ok(), test.accepted);
      // Whatever attach does inside, the process must keep its working folder.
      EXPECT_EQ(fs::current_path(), here);
      if (!test.accepted) {
        // These checks apply only to refusals, because accepted cases legitimately fill the mount
        // folder.
        EXPECT_TRUE(fs::is_empty(mount));
        EXPECT_EQ(snapshotTree(scratch.path()), before);
        // This is the target of the absolute-name case, which lies outside the scratch folder, so
        // the snapshot above cannot see it.
        EXPECT_FALSE(fs::exists("/tmp/vorlune-escaped"));
      }
    }
  }
}

// The image holds two entries with 600 + 1 = 601 content bytes. The cases show that the first
// limit caps entries and the second caps bytes, and that both limits are inclusive: {2, 601} fits
// exactly, while {1, 601} and {2, 600} each miss by one.
TEST(TarDiskImage, CapsEntriesAndBytes) {
  Scratch scratch;
  const fs::path mount = scratch.path() / "mount";
  fs::create_directory(mount);
  writeTar(scratch.path() / "u.dmg", {{"a", AE_IFREG, std::string(600, 'a'), false}, {"b", AE_IFREG, "b", false}});
  const std::string image = (scratch.path() / "u.dmg").string();

  EXPECT_TRUE(TarDiskImages({2, 601}).attach(image, mount.string()));
  // Detaching between attempts gives the refused attempts an empty mount folder. A fresh default
  // object detaches it, so detach needs no state from the object that attached.
  ASSERT_TRUE(TarDiskImages().detach(mount.string()));
  EXPECT_EQ(TarDiskImages({1, 601}).attach(image, mount.string()).error().code, EFBIG);
  EXPECT_EQ(TarDiskImages({2, 600}).attach(image, mount.string()).error().code, EFBIG);
  // Neither refusal leaves any of the entries it had read before hitting the cap.
  EXPECT_TRUE(fs::is_empty(mount));
}

}  // namespace
}  // namespace vorlune::platform
