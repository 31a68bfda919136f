#pragma once
// The executable images the dynamic loader reports for this process (dl_iterate_phdr), with the
// loader's own load and unload counters as the generation: any image loaded or unloaded after a
// snapshot shows up as a different pair of counters.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "keeper/keeper_error.h"

namespace vorlune::keeper {

inline constexpr std::size_t kMaxImages = 512;

struct LoadedImageSet {
  std::vector<std::uintptr_t> headers;  // ELF header addresses in loader order; the main program first
  std::uint64_t adds = 0;               // the loader's counters when the snapshot was taken
  std::uint64_t subs = 0;
  friend bool operator==(const LoadedImageSet&, const LoadedImageSet&) = default;
};

struct LoadedCapture {
  std::optional<LoadedImageSet> set;
  ProgramError error = ProgramError::Unavailable;
};

LoadedCapture capture_loaded_images();
// kUnchanged while the table still belongs to this process, was never found untrustworthy, and no
// image was loaded or unloaded since the snapshot; else Changed.
Validation revalidate_loaded_images(const LoadedImageSet& snapshot);
// The same, with this process's id as the caller read it for the observation under way.
Validation revalidate_loaded_images(const LoadedImageSet& snapshot, pid_t own_pid);
// The main program's ELF header address (0 when the loader does not report it).
std::uintptr_t main_image_header();

}  // namespace vorlune::keeper
