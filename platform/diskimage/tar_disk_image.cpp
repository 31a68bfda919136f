// Tar images through libarchive: pax entries written from the folder on disk, and an extraction that
// checks every entry's name, kind and link target itself before libarchive's secure options apply.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "platform/diskimage/disk_image.h"
#include "platform/files/directory.h"
#include "platform/files/file_system.h"
#include "platform/files/tree.h"

namespace vorlune::platform {
namespace {

// Deleters so that every return path frees the archive handle.
struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadCloser>;
using WriteArchive = std::unique_ptr<archive, WriteCloser>;
using EntryOwner = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// libarchive may report no errno (zero or negative); those become EIO, and its message, if any, is
// appended to the operation.
SystemError archiveError(archive* a, const std::string& operation) {
  const int code = archive_errno(a);
  const char* text = archive_error_string(a);
  return SystemError{code > 0 ? code : EIO, operation + (text ? ": " + std::string(text) : std::string())};
}

// Copies one entry's bytes in 64 KiB pieces; a short write counts as a failure.
SystemStatus copyEntryData(archive* disk, archive* out, const std::string& operation) {
  char buffer[65536];
  for (;;) {
    const la_ssize_t got = archive_read_data(disk, buffer, sizeof buffer);
    if (got < 0) return archiveError(disk, operation);
    if (got == 0) return {};
    if (archive_write_data(out, buffer, static_cast<std::size_t>(got)) != got) return archiveError(out, operation);
  }
}

// Walks the folder tree on disk and writes each entry; prefix is the parent folder plus "/", so
// "/tmp/X.app/Contents" is stored as "X.app/Contents".
SystemStatus packEntries(archive* disk, archive* out, const std::string& prefix, const std::string& operation) {
  for (;;) {
    EntryOwner entry(archive_entry_new(), &archive_entry_free);
    const int r = archive_read_next_header2(disk, entry.get());
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return archiveError(disk, operation);
    // Lets the disk reader enter this entry if it is a folder; without it only the top entry would
    // be packed.
    archive_read_disk_descend(disk);
    const std::string path = archive_entry_pathname(entry.get());
    archive_entry_set_pathname(entry.get(), path.substr(prefix.size()).c_str());
    // Owner and group are zeroed so the image does not carry the packer's ids.
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    if (archive_write_header(out, entry.get()) != ARCHIVE_OK) return archiveError(out, operation);
    // Only regular files have data to copy; folders and links are headers only.
    if (archive_entry_filetype(entry.get()) == AE_IFREG) VORLUNE_TRY(copyEntryData(disk, out, operation));
  }
}

// Refuses what may not be extracted. Names stay relative: they are extracted inside the mount folder.
SystemStatus admitEntry(archive_entry* entry, const std::string& operation) {
  // A missing name becomes "" and is then refused as unsafe.
  const char* raw = archive_entry_pathname(entry);
  const std::string name = raw ? raw : "";
  if (!isSafeEntryName(name)) return SystemError{EPERM, operation + ": entry name " + name};
  const char* hardlink = archive_entry_hardlink(entry);
  if (hardlink) {
    // A hard link's target is checked like an entry name: relative and without "." or "..".
    if (!isSafeEntryName(hardlink)) return SystemError{EPERM, operation + ": hard link " + name};
  } else {
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !isSafeLinkTarget(name, target)) return SystemError{EPERM, operation + ": link " + name};
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return SystemError{EPERM, operation + ": file kind of " + name};
    }
  }
  // Drops setuid, setgid and sticky bits before ARCHIVE_EXTRACT_PERM applies the mode.
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  return {};
}

SystemStatus extractEntries(archive* in, archive* out, const DiskImageLimits& limits, const std::string& operation) {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return archiveError(in, operation);
    // Limits are counted from the header's size before the entry is admitted.
    const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
    // Written as a subtraction so nothing can overflow: bytes never exceeds maxBytes, so maxBytes
    // - bytes cannot wrap. Example with maxBytes 100 and 95 already counted: a 6-byte entry fails,
    // a 5-byte one passes.
    if (++entries > limits.maxEntries || size > limits.maxBytes - bytes) {
      return SystemError{EFBIG, operation + ": more than the image limits"};
    }
    bytes += size;
    VORLUNE_TRY(admitEntry(entry, operation));
    if (archive_write_header(out, entry) != ARCHIVE_OK) return archiveError(out, operation);
    const void* block = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    int data = ARCHIVE_OK;
    // Each block is written at its own offset, so gaps between blocks stay gaps in the extracted
    // file.
    while ((data = archive_read_data_block(in, &block, &length, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out, block, length, offset) != ARCHIVE_OK) return archiveError(out, operation);
    }
    // Any end other than ARCHIVE_EOF is a read failure.
    if (data != ARCHIVE_EOF) return archiveError(in, operation);
    // Finishing the entry lets the disk writer complete the file before the next header is read.
    if (archive_write_finish_entry(out) != ARCHIVE_OK) return archiveError(out, operation);
  }
}

// The image is extracted with the mount folder as the working folder, so that libarchive's link
// checks see only the image's own names: the mount folder's path may pass through links the user
// made (a linked home or cache), and those are no concern of the image. The process's working
// folder is back where it was when this ends.
class InsideFolder {
 public:
  // Opens the current folder first so the destructor can return to it; O_PATH is enough for
  // fchdir.
  static SystemResult<InsideFolder> enter(const std::string& folder, const std::string& operation) {
    UniqueFd back(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!back.valid()) return lastSystemError((operation + ": working folder").c_str());
    // Opened following links, so the mount folder's path may pass through links.
    auto inside = Directory::openFollowingLinks(folder);
    if (!inside) return SystemError{inside.error().code, operation + ": mount folder " + folder};
    if (::fchdir(inside->fd()) != 0) return lastSystemError((operation + ": mount folder " + folder).c_str());
    return InsideFolder(std::move(back));
  }
  InsideFolder(InsideFolder&& other) noexcept = default;
  InsideFolder& operator=(InsideFolder&&) = delete;
  ~InsideFolder() {
    // Only a valid descriptor is used; a failed fchdir here is ignored because a destructor cannot
    // report it.
    if (back_.valid()) (void)::fchdir(back_.get());
  }

 private:
  explicit InsideFolder(UniqueFd back) : back_(std::move(back)) {}
  UniqueFd back_;
};

SystemStatus extractInside(archive* in, archive* out, const std::string& image, const std::string& mountPoint,
                           const DiskImageLimits& limits, const std::string& operation) {
  // inside lives until the return, so both extraction and the close below run with the mount
  // folder as working folder.
  VORLUNE_ASSIGN_OR_RETURN(const InsideFolder inside, InsideFolder::enter(mountPoint, operation));
  SystemStatus extracted = archive_read_open_filename(in, image.c_str(), 65536) == ARCHIVE_OK
                               ? extractEntries(in, out, limits, operation)
                               : archiveError(in, operation);
  // Closing sets the folders' own modes by their relative names: it must happen in here, on every path.
  if (archive_write_close(out) != ARCHIVE_OK && extracted) extracted = archiveError(out, operation);
  return extracted;
}

}  // namespace

SystemStatus TarDiskImages::pack(const std::string& folder, const std::string& image) {
  // Made absolute, with trailing slashes dropped but "/" itself kept, so the prefix stripped from
  // each entry matches the paths the disk reader reports.
  std::string source = std::filesystem::absolute(folder).lexically_normal().string();
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  const std::string operation = "pack of " + source;
  ReadArchive disk(archive_read_disk_new());
  WriteArchive out(archive_write_new());
  if (!disk || !out) return SystemError{ENOMEM, operation};
  // Links are stored as links, not followed.
  archive_read_disk_set_symlink_physical(disk.get());
  // Extended attributes, ACLs and file flags are not stored, and the walk does not cross into
  // other mounted file systems.
  archive_read_disk_set_behavior(disk.get(), ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL |
                                                 ARCHIVE_READDISK_NO_FFLAGS | ARCHIVE_READDISK_NO_TRAVERSE_MOUNTS);
  archive_write_set_format_pax_restricted(out.get());
  if (archive_write_open_filename(out.get(), image.c_str()) != ARCHIVE_OK) return archiveError(out.get(), operation);
  SystemStatus packed = archive_read_disk_open(disk.get(), source.c_str()) == ARCHIVE_OK
                            ? packEntries(disk.get(), out.get(), parentOf(source) + "/", operation)
                            : archiveError(disk.get(), operation);
  if (packed && archive_write_close(out.get()) != ARCHIVE_OK) packed = archiveError(out.get(), operation);
  // A failed pack removes the partly written image.
  if (!packed) (void)removeTree(image);
  return packed;
}

SystemStatus TarDiskImages::attach(const std::string& image, const std::string& mountPoint) {
  const std::string operation = "attach of " + image;
  ReadArchive in(archive_read_new());
  WriteArchive out(archive_write_disk_new());
  if (!in || !out) return SystemError{ENOMEM, operation};
  // Only tar is read.
  archive_read_support_format_tar(in.get());
  // NO_OVERWRITE refuses entries that already exist in the mount folder; the SECURE options are
  // libarchive's own checks, applied after admitEntry's.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  // The image is named as the caller named it, before the working folder changes.
  const std::string imagePath = std::filesystem::absolute(image).string();
  SystemStatus extracted = extractInside(in.get(), out.get(), imagePath, mountPoint, limits_, operation);
  // Failure empties the mount folder, including anything that was in it before attach.
  if (!extracted) (void)detach(mountPoint);
  return extracted;
}

SystemStatus TarDiskImages::detach(const std::string& mountPoint) {
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(mountPoint, error)) {
    // Stops at the first item that cannot be removed.
    VORLUNE_TRY(removeTree(item.path().string()));
  }
  if (error) return SystemError{error.value(), "detach of " + mountPoint};
  return {};
}

}  // namespace vorlune::platform
