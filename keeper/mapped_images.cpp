/*
 * Describes every image of a loader snapshot by the memory mapping that holds its ELF header,
 * using one KernelListing so all lookups share one reading. A header inside the vDSO is checked
 * against the vDSO's digest taken at the start; any other header must lie in a read-only file
 * mapping whose file, seen through map_files, matches the listed inode and is long enough. The
 * loader counters are revalidated before and after every image, and the vDSO is read again at the
 * end. A load, an unload or a vDSO change during the observation therefore yields Changed. The
 * maps line parser used by KernelListing lives here too.
 */
#include "keeper/mapped_images.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/sha256.h"
#include "keeper/kernel_listing.h"
#include "keeper/paths.h"
#include "platform/files/descriptor_io.h"
#include "platform/files/unique_fd.h"

namespace vorlune::keeper {

namespace {

// 32 bytes of each header are copied or checked, and every bounds check makes sure that many bytes
// lie inside the mapping and inside the file.
constexpr std::uintptr_t kHeaderBytes = 32;

template <typename T>
bool parse_number(std::string_view text, T* out, int base) {
  // The text must be non-empty and read to its end: hexadecimal for addresses and offsets, decimal
  // for inodes.
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view next_word(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const auto end = rest.find(' ');
  const auto word = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return word;
}

std::optional<Vdso> read_vdso(KernelListing& listing) {
  const auto base = static_cast<std::uintptr_t>(::getauxval(AT_SYSINFO_EHDR));
  // The auxiliary vector gives 0 when the kernel maps no vDSO, and then no image is treated as the
  // vDSO.
  if (base == 0) return std::nullopt;
  const auto region = listing.region_at(base);
  // Only a mapping the kernel names "[vdso]" and that is not writable is accepted.
  if (!region || region->path != "[vdso]" || region->write) return std::nullopt;
  Vdso vdso{region->start, region->end - region->start, {}};
  // The digest covers the whole mapping, read straight from memory, so any byte changed between
  // two readings makes the copies differ.
  const auto digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(region->start), vdso.size));
  std::memcpy(vdso.digest.data(), digest.data(), vdso.digest.size());
  return vdso;
}

bool inside(std::uintptr_t header, const Vdso& vdso) {
  // Written with subtractions so nothing overflows near the top of the address space. With start
  // 0x1000, size 0x2000 and header 0x2FF0, 16 bytes remain, fewer than 32, so the header does not
  // count as inside.
  return header >= vdso.start && header - vdso.start <= vdso.size && vdso.size - (header - vdso.start) >= kHeaderBytes;
}

bool is_elf64_header(const unsigned char* bytes, std::uint16_t type) {
  Elf64_Ehdr header;
  static_assert(sizeof header >= kHeaderBytes);
  std::memset(&header, 0, sizeof header);
  // Only the first 32 bytes are copied over a zeroed structure; the identity bytes and e_type all
  // lie within them.
  std::memcpy(&header, bytes, kHeaderBytes);
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
         header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_type == type;
}

struct Described {
  std::optional<MappedImage> image;
  ProgramError error = ProgramError::Unavailable;
};

Described describe_file_backed(std::uintptr_t header, KernelListing& listing) {
  // A zero header is not looked up and gives Unavailable directly.
  const auto region = header == 0 ? std::nullopt : listing.region_at(header);
  if (!region) return {std::nullopt, ProgramError::Unavailable};
  if (header < region->start || region->end - header < kHeaderBytes) return {std::nullopt, ProgramError::UnsafeImage};
  // The mapping must be readable, not writable and backed by a file, which a non-zero inode shows.
  if (!region->read || region->write || region->inode == 0) return {std::nullopt, ProgramError::UnsafeImage};
  const auto status = listing.mapped_file_status(*region);
  if (!status) return {std::nullopt, ProgramError::Unavailable};
  if (!S_ISREG(status->mode) || status->size == 0) return {std::nullopt, ProgramError::UnsafeImage};
  // The inode stat reports through map_files must equal the inode the maps line lists, or the
  // image counts as Changed.
  if (status->inode != region->inode) return {std::nullopt, ProgramError::Changed};
  const std::uint64_t within = header - region->start;
  // The header's file offset is the mapping's offset plus its distance into the mapping. Offset
  // 0x2000 and distance 0x10 give 0x2010, so the file must be at least 0x2030 bytes long. Both
  // sums are checked for overflow first.
  if (region->offset > std::numeric_limits<std::uint64_t>::max() - within) return {std::nullopt, ProgramError::Bounds};
  const std::uint64_t offset = region->offset + within;
  if (offset > std::numeric_limits<std::uint64_t>::max() - kHeaderBytes || offset + kHeaderBytes > status->size) {
    return {std::nullopt, ProgramError::Bounds};
  }
  // A mapping without a path is Unavailable, while a path that fails the plain-components rule is
  // UnsafeImage.
  if (region->path.empty()) return {std::nullopt, ProgramError::Unavailable};
  if (!plain_components(region->path)) return {std::nullopt, ProgramError::UnsafeImage};
  return {FileBackedImage{region->path, header, status->device, status->inode, status->size, offset, status->uid,
                          status->mode},
          ProgramError::Unavailable};
}

Described describe_vdso(std::uintptr_t header, const Vdso& kept, KernelListing& listing) {
  const auto now = read_vdso(listing);
  if (!now) return {std::nullopt, ProgramError::Unavailable};
  // The vDSO must still match the copy taken when the observation began, digest included.
  if (!(*now == kept)) return {std::nullopt, ProgramError::Changed};
  const auto region = listing.region_at(header);
  if (!region) return {std::nullopt, ProgramError::Unavailable};
  // The header's mapping must be readable and executable, not writable, and have no backing file.
  if (!region->read || !region->execute || region->write || region->inode != 0) {
    return {std::nullopt, ProgramError::UnsafeImage};
  }
  VdsoImage image{kept, {}, header};
  std::memcpy(image.header_bytes.data(), reinterpret_cast<const void*>(header), kHeaderBytes);
  if (!is_elf64_header(image.header_bytes.data(), ET_DYN)) return {std::nullopt, ProgramError::UnsafeImage};
  return {image, ProgramError::Unavailable};
}

}  // namespace

std::optional<MemoryRegion> parse_maps_line(std::string_view line) {
  MemoryRegion region;
  std::string_view rest = line;
  const auto range = next_word(rest);
  const auto perms = next_word(rest);
  const auto offset = next_word(rest);
  const auto device = next_word(rest);
  const auto inode = next_word(rest);
  const auto dash = range.find('-');
  // Any malformed field rejects the whole line. For example, "7f00-7f10 r-xp 00000000 08:01 1234
  // /usr/lib/x.so" gives start 0x7f00, end 0x7f10, readable and executable, offset 0, inode 1234
  // and that path.
  if (dash == std::string_view::npos || perms.size() != 4 || device.empty() ||
      !parse_number(range.substr(0, dash), &region.start, 16) ||
      !parse_number(range.substr(dash + 1), &region.end, 16) || region.end <= region.start ||
      !parse_number(offset, &region.offset, 16) || !parse_number(inode, &region.inode, 10)) {
    return std::nullopt;
  }
  region.read = perms[0] == 'r';
  region.write = perms[1] == 'w';
  region.execute = perms[2] == 'x';
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Whatever follows the inode, internal spaces included, becomes the path; it is empty for
  // anonymous mappings.
  region.path = std::string(rest);
  return region;
}

// Each call makes a fresh listing, so the maps are read anew every time.
std::optional<MemoryRegion> region_at(std::uintptr_t address) { return KernelListing().region_at(address); }

std::optional<MappedFileStatus> mapped_file_status(const MemoryRegion& region) {
  char name[64];
  // The entry name is the mapping's range in lower-case hex, matching the maps line. Two 16-digit
  // numbers and the prefix need 55 bytes, so 64 is enough.
  std::snprintf(name, sizeof name, "/proc/self/map_files/%lx-%lx", static_cast<unsigned long>(region.start),
                static_cast<unsigned long>(region.end));
  struct stat st {};
  // The map_files entry is the kernel's link to the mapped file itself; following it is the point.
  if (::stat(name, &st) != 0) return std::nullopt;
  return MappedFileStatus{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_size), st.st_uid, st.st_mode};
}

bool operator==(const FileBackedImage& a, const FileBackedImage& b) {
  // Paths are compared with same_path rather than byte for byte; every other field must be equal.
  return a.header == b.header && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.header_offset == b.header_offset && a.uid == b.uid && a.mode == b.mode && same_path(a.path, b.path);
}

MappedCapture observe_mapped_set(const LoadedImageSet& snapshot) {
  KernelListing listing;
  return observe_mapped_set(snapshot, listing);
}

MappedCapture observe_mapped_set(const LoadedImageSet& snapshot, KernelListing& listing) {
  // A kernel without a vDSO is fine: every image is then file-backed.
  const auto vdso = read_vdso(listing);
  // Checked after the first vDSO reading, so a loader change before the loop begins is caught.
  if (revalidate_loaded_images(snapshot, listing.own_pid()) != kUnchanged) return {std::nullopt, ProgramError::Changed};
  std::vector<MappedImage> images;
  for (const auto header : snapshot.headers) {
    if (revalidate_loaded_images(snapshot, listing.own_pid()) != kUnchanged)
      return {std::nullopt, ProgramError::Changed};
    // A header within 32 bytes of the address limit is rejected before any lookup.
    if (header > std::numeric_limits<std::uintptr_t>::max() - kHeaderBytes) return {std::nullopt, ProgramError::Bounds};
    const auto described =
        vdso && inside(header, *vdso) ? describe_vdso(header, *vdso, listing) : describe_file_backed(header, listing);
    if (revalidate_loaded_images(snapshot, listing.own_pid()) != kUnchanged)
      return {std::nullopt, ProgramError::Changed};
    // The first image that cannot be described ends the observation with its error, and the images
    // gathered so far are dropped.
    if (!described.image) return {std::nullopt, described.error};
    images.push_back(*described.image);
  }
  const auto vdso_after = read_vdso(listing);
  // The vDSO appearing, vanishing or differing from the first reading counts as Changed.
  if (vdso.has_value() != vdso_after.has_value()) return {std::nullopt, ProgramError::Changed};
  if (vdso && !(*vdso == *vdso_after)) return {std::nullopt, ProgramError::Changed};
  if (revalidate_loaded_images(snapshot, listing.own_pid()) != kUnchanged) return {std::nullopt, ProgramError::Changed};
  return {std::move(images), ProgramError::Unavailable};
}

}  // namespace vorlune::keeper
