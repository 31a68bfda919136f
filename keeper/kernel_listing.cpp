/*
 * Caches what the kernel reports about this process for one observation. Each accessor fills its
 * optional on first use and returns the stored value afterwards, and a failed reading is stored
 * too, so it is never retried within the listing. The memory map is parsed once, and file status
 * is remembered per mapping range. The own /proc entry is pinned once, and its record and pid
 * namespace are read through that pin. process_scope combines the pid, the record, the namespace
 * and the boot identity.
 */
#include "keeper/kernel_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "platform/files/descriptor_io.h"
#include "platform/files/unique_fd.h"

namespace vorlune::keeper {

namespace {

// /proc/self/maps is read with a 4 MiB limit on its size.
constexpr std::size_t kMaxMapsBytes = 4 * 1024 * 1024;

std::optional<std::string> read_maps() {
  const platform::UniqueFd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto text = platform::readToEnd(fd.get(), kMaxMapsBytes);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

}  // namespace

pid_t KernelListing::own_pid() {
  if (!pid_) pid_ = ::getpid();
  return *pid_;
}

const std::vector<MemoryRegion>& KernelListing::maps() {
  if (maps_) return *maps_;
  // The vector is created before reading, so an unreadable listing is remembered as an empty map
  // and region_at then finds nothing.
  maps_.emplace();
  const auto text = read_maps();
  if (!text) return *maps_;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    // A last line without a line feed is taken whole and empties the rest, ending the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    auto region = parse_maps_line(line);
    // A lookup never looks past a line it cannot read.
    if (!region) break;
    maps_->push_back(std::move(*region));
  }
  return *maps_;
}

std::optional<MemoryRegion> KernelListing::region_at(std::uintptr_t address) {
  for (const auto& region : maps()) {
    if (address >= region.start && address < region.end) return region;
  }
  return std::nullopt;
}

std::optional<MappedFileStatus> KernelListing::mapped_file_status(const MemoryRegion& region) {
  // The search compares only start and end, and a missing status is stored too, so a failed stat
  // is not repeated for the same mapping.
  for (const auto& [seen, status] : file_status_) {
    if (seen.start == region.start && seen.end == region.end) return status;
  }
  auto status = keeper::mapped_file_status(region);
  file_status_.emplace_back(region, status);
  return status;
}

const std::optional<NativeBootIdentity>& KernelListing::boot_identity() {
  if (!boot_) boot_ = current_boot_identity();
  return *boot_;
}

const KernelListing::OwnProcess& KernelListing::own_process() {
  if (own_) return *own_;
  // Created before pinning, so a failed pin leaves the pin, the record and the namespace all empty
  // and is not tried again.
  own_.emplace();
  if (auto pinned = platform::PinnedProcess::pin(own_pid())) {
    own_->pinned.emplace(std::move(*pinned));
    own_->record = own_->pinned->record();
    own_->pid_namespace = own_->pinned->pidNamespace();
  }
  return *own_;
}

const platform::PinnedProcess* KernelListing::own_pinned() {
  const auto& process = own_process();
  // The pointer is into this listing's cache and stays valid only while the listing lives.
  return process.pinned ? &*process.pinned : nullptr;
}

const std::optional<platform::ProcessRecord>& KernelListing::own_record() { return own_process().record; }

const ScopeCapture& KernelListing::process_scope() {
  if (scope_) return *scope_;
  const std::int64_t own = own_pid();
  std::optional<KernelProcessInfo> info;
  const auto& process = own_process();
  // Kernel facts are passed only when both the record and the namespace were read, and a record
  // state of 'Z' is passed as the zombie flag.
  if (process.record && process.pid_namespace) {
    info = KernelProcessInfo{process.record->pid, process.record->startTime, process.record->state == 'Z',
                             process.pid_namespace->device, process.pid_namespace->inode};
  }
  // A pid below 1 gives Invalid without consulting the kernel. Otherwise scope_from_kernel
  // decides, with info empty when the pin failed.
  scope_ =
      own < 1 ? ScopeCapture{std::nullopt, NativeScopeError::Invalid} : scope_from_kernel(own, info, boot_identity());
  return *scope_;
}

}  // namespace vorlune::keeper
