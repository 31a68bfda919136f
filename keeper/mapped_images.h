#pragma once
// Every loaded image described by kernel facts (/proc/self/maps and /proc/self/map_files): either
// a file-backed image, whose header is mapped read-only from a regular file, or the vDSO, the
// kernel's own image (standing in for a shared library cache). Any doubt fails the whole list.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "keeper/keeper_error.h"
#include "keeper/loaded_images.h"

namespace vorlune::keeper {

// One mapping of /proc/self/maps.
struct MemoryRegion {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool read = false;
  bool write = false;
  bool execute = false;
  std::uint64_t offset = 0;
  std::uint64_t inode = 0;
  std::string path;
};

class KernelListing;

// The mapping that holds `address`, or nothing (a fresh reading of the map).
std::optional<MemoryRegion> region_at(std::uintptr_t address);
// One line of /proc/self/maps.
std::optional<MemoryRegion> parse_maps_line(std::string_view line);

// Status of the file behind a mapping, read through /proc/self/map_files.
struct MappedFileStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;
};
std::optional<MappedFileStatus> mapped_file_status(const MemoryRegion& region);

struct FileBackedImage {
  std::string path;
  std::uintptr_t header = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;
  friend bool operator==(const FileBackedImage& a, const FileBackedImage& b);
};

// The vDSO as the kernel maps it: its region and a digest of its bytes.
struct Vdso {
  std::uintptr_t start = 0;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 16> digest{};
  friend bool operator==(const Vdso&, const Vdso&) = default;
};

struct VdsoImage {
  Vdso vdso;
  std::array<std::uint8_t, 32> header_bytes{};
  std::uintptr_t header = 0;
  friend bool operator==(const VdsoImage&, const VdsoImage&) = default;
};

using MappedImage = std::variant<FileBackedImage, VdsoImage>;

struct MappedCapture {
  std::optional<std::vector<MappedImage>> images;
  ProgramError error = ProgramError::Unavailable;
};

// Every image looked up in one reading of the map, `listing`.
MappedCapture observe_mapped_set(const LoadedImageSet& snapshot, KernelListing& listing);
MappedCapture observe_mapped_set(const LoadedImageSet& snapshot);

}  // namespace vorlune::keeper
