/*
 * Records which images the dynamic loader lists for this process and whether that list has
 * changed. visit runs once per loader entry, storing each image's ELF header address and the
 * loader's add and sub counters from the first entry. Capture walks the list once, marks the
 * process-wide table untrustworthy on overflow, a duplicate or a missing header, and requires
 * counters and the main program. It compares the counters with a fresh short walk before and after
 * copying the headers. Revalidation does only that short walk plus the owner and poison checks.
 */
#include "keeper/loaded_images.h"

#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>

namespace vorlune::keeper {

namespace {

// Poisoned for good once the loader reported something this table cannot hold: more than
// kMaxImages images, an image twice, or an image without a mapped header. Trusted only in the
// process that set it up (a forked child has another id).
std::atomic<bool> g_invalid{false};
// Set once, by the first capture, from 0 to that process's id. Later captures keep the first id.
std::atomic<pid_t> g_process{0};

struct Walk {
  std::array<std::uintptr_t, kMaxImages> headers{};
  std::size_t count = 0;
  bool overflow = false;
  bool counters = false;
  std::uint64_t adds = 0;
  std::uint64_t subs = 0;
  std::uintptr_t main_header = 0;
  bool stop_after_counters = false;
};

// The counters exist only when the loader's structure is large enough to cover dlpi_subs; a
// smaller size means a loader without them.
bool has_counters(const dl_phdr_info* info, std::size_t size) {
  return size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs);
}

std::uintptr_t header_of(const dl_phdr_info* info) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    // The loadable segment at file offset 0 holds the ELF header, so its address is the image base
    // plus its virtual address. With base 0x7f0000000000 and p_vaddr 0, the header is at the base.
    if (ph.p_type == PT_LOAD && ph.p_offset == 0) return info->dlpi_addr + ph.p_vaddr;
  }
  return 0;
}

int visit(dl_phdr_info* info, std::size_t size, void* data) {
  auto* walk = static_cast<Walk*>(data);
  if (!walk->counters && has_counters(info, size)) {
    walk->counters = true;
    walk->adds = info->dlpi_adds;
    walk->subs = info->dlpi_subs;
  }
  // For a counter-only walk, returning 1 ends the iteration after the first entry has given its
  // counters.
  if (walk->stop_after_counters) return 1;
  const std::uintptr_t header = header_of(info);
  // The main program is the entry whose program headers sit where the auxiliary vector's AT_PHDR
  // points.
  if (reinterpret_cast<std::uintptr_t>(info->dlpi_phdr) == ::getauxval(AT_PHDR)) walk->main_header = header;
  // A 513th image sets overflow and stops the walk, which makes the capture untrustworthy.
  if (walk->count == kMaxImages) {
    walk->overflow = true;
    return 1;
  }
  walk->headers[walk->count++] = header;
  return 0;
}

bool trustworthy(const Walk& walk) {
  if (walk.overflow) return false;
  for (std::size_t i = 0; i < walk.count; ++i) {
    // A zero header means no segment at file offset 0 was found for that image. The pairwise
    // search for duplicates covers at most 512 entries.
    if (walk.headers[i] == 0) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (walk.headers[j] == walk.headers[i]) return false;
    }
  }
  return true;
}

bool table_check(std::uint64_t adds, std::uint64_t subs, pid_t own_pid) {
  Walk now;
  now.stop_after_counters = true;
  ::dl_iterate_phdr(visit, &now);
  // All four conditions must hold: the table was set up in this process, was never poisoned, and
  // the loader reports counters equal to the snapshot's.
  return g_process.load() == own_pid && !g_invalid.load() && now.counters && now.adds == adds && now.subs == subs;
}

}  // namespace

LoadedCapture capture_loaded_images() {
  pid_t expected = 0;
  // Fails harmlessly once g_process is set, keeping the first capturing process as owner.
  g_process.compare_exchange_strong(expected, ::getpid());
  Walk walk;
  ::dl_iterate_phdr(visit, &walk);
  // Poisoning is never undone, so every later table_check in this process fails and revalidation
  // reports Changed.
  if (!trustworthy(walk)) g_invalid.store(true);
  if (walk.count == 0 || !walk.counters) return {std::nullopt, ProgramError::Unavailable};
  // A fresh count compared with the walk's catches an image loaded or unloaded while the walk was
  // running.
  if (!table_check(walk.adds, walk.subs, ::getpid())) return {std::nullopt, ProgramError::Changed};
  bool main_present = false;
  for (std::size_t i = 0; i < walk.count; ++i) main_present = main_present || walk.headers[i] == walk.main_header;
  // The main program's header must be found and must be one of the recorded headers, else the walk
  // is not accepted.
  if (walk.main_header == 0 || !main_present) return {std::nullopt, ProgramError::Changed};
  LoadedImageSet set{
      {walk.headers.begin(), walk.headers.begin() + static_cast<std::ptrdiff_t>(walk.count)}, walk.adds, walk.subs};
  // Checked again after copying, so the returned set matches counters that were still current once
  // the copy was made.
  if (!table_check(set.adds, set.subs, ::getpid())) return {std::nullopt, ProgramError::Changed};
  return {std::move(set), ProgramError::Unavailable};
}

Validation revalidate_loaded_images(const LoadedImageSet& snapshot) {
  return revalidate_loaded_images(snapshot, ::getpid());
}

Validation revalidate_loaded_images(const LoadedImageSet& snapshot, pid_t own_pid) {
  return table_check(snapshot.adds, snapshot.subs, own_pid) ? kUnchanged : code(ProgramError::Changed);
}

std::uintptr_t main_image_header() {
  Walk walk;
  ::dl_iterate_phdr(visit, &walk);
  return walk.main_header;
}

}  // namespace vorlune::keeper
