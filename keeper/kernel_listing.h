#pragma once
// What the kernel lists about this process, each listing read at most once during one
// observation: the memory map, the status of each mapped file, the boot identity and the own
// process record and scope. Every check of one observation looks its facts up in the same
// reading, so the checks agree with each other and the kernel formats each listing once. An
// observation makes its own listing and drops it at its end: nothing read here outlives it, so
// the next observation sees every change.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keeper/mapped_images.h"
#include "keeper/process_scope.h"
#include "platform/process/pinned_process.h"

namespace vorlune::keeper {

class KernelListing {
 public:
  // This process's id, asked once: it changes only in a forked child, which makes its own
  // listing.
  pid_t own_pid();
  // The mapping of /proc/self/maps that holds `address`, or nothing (also when the listing
  // cannot be read, or a line before the mapping cannot be parsed).
  std::optional<MemoryRegion> region_at(std::uintptr_t address);
  // The status of the file behind a mapping of this listing, through /proc/self/map_files.
  std::optional<MappedFileStatus> mapped_file_status(const MemoryRegion& region);
  const std::optional<NativeBootIdentity>& boot_identity();
  // The own /proc entry, pinned once for the observation, and the record read through it (ids,
  // start, state, tracer).
  const platform::PinnedProcess* own_pinned();
  const std::optional<platform::ProcessRecord>& own_record();
  const ScopeCapture& process_scope();

 private:
  // The mappings up to the first line that cannot be parsed; none when unreadable.
  const std::vector<MemoryRegion>& maps();
  struct OwnProcess {
    std::optional<platform::PinnedProcess> pinned;
    std::optional<platform::ProcessRecord> record;
    std::optional<platform::NamespaceId> pid_namespace;
  };
  const OwnProcess& own_process();

  std::optional<pid_t> pid_;
  std::optional<std::vector<MemoryRegion>> maps_;
  std::vector<std::pair<MemoryRegion, std::optional<MappedFileStatus>>> file_status_;
  std::optional<std::optional<NativeBootIdentity>> boot_;
  std::optional<OwnProcess> own_;
  std::optional<ScopeCapture> scope_;
};

}  // namespace vorlune::keeper
