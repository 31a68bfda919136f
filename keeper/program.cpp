/*
 * Captures the keeper's own running program and later proves that nothing about it has changed.
 * Program::capture_observed runs a fixed chain of stages. It refuses loader variables in the
 * environment, checks the dynamic code identity twice and records the loaded and mapped image
 * sets. It then takes the boot identity and process scope, and reads the kernel's executable path.
 * It opens that file through retained handles on every ancestor directory, then checks that the
 * mapped ELF header comes from that same file. It then hashes the facts into a digest and runs a
 * full revalidate once. Program::revalidate repeats each check against one KernelListing and
 * returns kUnchanged or the first failing code.
 */
#include "keeper/program.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/sha256.h"
#include "keeper/observation.h"
#include "keeper/paths.h"
#include "platform/files/descriptor_io.h"
#include "platform/process/pinned_process.h"

extern char** environ;

namespace vorlune::keeper {

namespace {

// The file is read and hashed in chunks of this size, so memory use stays fixed whatever the image
// size.
constexpr std::size_t kHashChunk = 64 * 1024;
// Covers e_ident, e_type and e_machine, which are all the header fields is_own_executable_header
// checks. It is also the span compared between the file and the mapped header.
constexpr std::size_t kHeaderBytes = 32;
#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#endif

// Every open passes O_NOFOLLOW and names one component at a time relative to the previous handle,
// so no symbolic link anywhere on the path is followed. O_NONBLOCK keeps the open from waiting on
// a special file.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool acceptable_file(const struct stat& st) {
  // The file must be a regular file with one link, have at least one execute bit, and be writable
  // by neither group nor others. Its size must be from 1 to kMaxImageBytes.
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 0111) != 0 && (st.st_mode & 022) == 0 &&
         st.st_size >= 1 && static_cast<std::uint64_t>(st.st_size) <= kMaxImageBytes;
}

// Change and modification times are compared too, so a write, chmod, chown or new link shows up as
// a difference even when the size and inode stay the same.
bool same_file_facts(const struct stat& st, const Image& image) {
  return static_cast<std::uint64_t>(st.st_dev) == image.device && st.st_ino == image.inode &&
         static_cast<std::uint64_t>(st.st_size) == image.bytes && st.st_mode == image.mode && st.st_uid == image.uid &&
         FileTimes{st.st_mtim.tv_sec, st.st_mtim.tv_nsec} == image.modified &&
         FileTimes{st.st_ctim.tv_sec, st.st_ctim.tv_nsec} == image.changed;
}

// Times are left out for directories, so creating or removing an entry in an ancestor does not
// count as a change; only its identity, mode and owner are compared.
bool same_directory_facts(const struct stat& st, const RetainedDirectory& d) {
  return static_cast<std::uint64_t>(st.st_dev) == d.device && st.st_ino == d.inode && st.st_mode == d.mode &&
         st.st_uid == d.uid;
}

// Hashes the file through its descriptor; Changed when it does not end exactly at `size`.
std::optional<ProgramError> hash_file(int fd, std::uint64_t size, std::string* hex) {
  Sha256 hash;
  std::vector<std::uint8_t> chunk(kHashChunk);
  std::uint64_t offset = 0;
  for (;;) {
    const auto got = platform::readFullyAt(fd, chunk, offset);
    if (!got) return ProgramError::Unavailable;
    // A short read marks the end of the file. For a 100000-byte file the first read returns 65536
    // and the second 34464, which reaches exactly 100000. A file of exactly 65536 bytes needs a
    // second read that returns 0.
    offset += *got;
    // Growth past the recorded size is caught before the extra bytes are hashed.
    if (offset > size) return ProgramError::Changed;
    hash.update(std::span(chunk.data(), *got));
    if (*got < chunk.size()) break;
  }
  // A file that shrank ends short of size and is also reported as Changed.
  if (offset != size) return ProgramError::Changed;
  *hex = hash.finish_hex();
  return std::nullopt;
}

bool is_own_executable_header(const std::uint8_t* bytes) {
  Elf64_Ehdr header;
  // The struct is zeroed first, because only the first 32 bytes are copied in.
  std::memset(&header, 0, sizeof header);
  std::memcpy(&header, bytes, kHeaderBytes);
  // Requires the ELF magic, 64-bit class, little-endian data and this build's machine, and either
  // a fixed or a position-independent executable type.
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
         header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_machine == kMachine &&
         (header.e_type == ET_EXEC || header.e_type == ET_DYN);
}

// Records one directory already open at `fd`; UnsafeImage when it is not a directory.
std::optional<ProgramError> retain_directory(Image& image, std::string path, int fd) {
  // The descriptor is closed here on failure because it is not yet in image.ancestors. Once it is
  // pushed, the Image destructor owns it.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return ProgramError::Unavailable;
  }
  if (!S_ISDIR(st.st_mode)) {
    ::close(fd);
    return ProgramError::UnsafeImage;
  }
  image.ancestors.push_back(
      {std::move(path), fd, static_cast<std::uint64_t>(st.st_dev), st.st_ino, st.st_mode, st.st_uid});
  return std::nullopt;
}

std::optional<ProgramError> open_ancestors(Image& image, const std::vector<std::string_view>& parts) {
  const int root = ::open("/", kDirectoryFlags);
  if (root < 0) return ProgramError::Unavailable;
  if (auto error = retain_directory(image, "/", root)) return error;
  std::string so_far;
  // Opens every component except the last, which is the file. For "/usr/bin/tool" the retained
  // ancestors are "/", "/usr" and "/usr/bin".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    // A name with an embedded NUL would be cut short by c_str and could open a different entry.
    if (contains_nul(name)) return ProgramError::UnsafeImage;
    const int fd = ::openat(image.ancestors.back().fd, name.c_str(), kDirectoryFlags);
    // On failure the directories already retained stay in the image and are closed by its
    // destructor.
    if (fd < 0) return ProgramError::Unavailable;
    so_far += "/" + name;
    if (auto error = retain_directory(image, so_far, fd)) return error;
  }
  return std::nullopt;
}

std::optional<ProgramError> open_file(Image& image, std::string_view name) {
  const std::string file(name);
  // The descriptor is stored before it is checked, so every later failure leaves it for the
  // destructor to close.
  image.fd = ::openat(image.ancestors.back().fd, file.c_str(), kFileFlags);
  if (image.fd < 0) return ProgramError::Unavailable;
  struct stat st {};
  if (::fstat(image.fd, &st) != 0) return ProgramError::Unavailable;
  if (!acceptable_file(st)) return ProgramError::UnsafeImage;
  image.device = static_cast<std::uint64_t>(st.st_dev);
  image.inode = st.st_ino;
  image.bytes = static_cast<std::uint64_t>(st.st_size);
  image.mode = st.st_mode;
  image.uid = st.st_uid;
  image.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  image.changed = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  // The hash is read through the same descriptor whose status was just recorded, so hash and facts
  // describe one file.
  return hash_file(image.fd, image.bytes, &image.sha256);
}

Validation revalidate_ancestor(const RetainedDirectory& d) {
  struct stat st {};
  // Checks the path by name with lstat, so replacing a directory with a link is caught. A link
  // counts as Changed, while a non-directory counts as UnsafeImage.
  if (::lstat(d.path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return code(ProgramError::Changed);
  if (!S_ISDIR(st.st_mode)) return code(ProgramError::UnsafeImage);
  if (!same_directory_facts(st, d)) return code(ProgramError::Changed);
  // Then checks the retained handle itself, so the name and the held directory must both match the
  // recorded facts.
  if (::fstat(d.fd, &st) != 0) return code(ProgramError::Changed);
  if (!S_ISDIR(st.st_mode)) return code(ProgramError::UnsafeImage);
  return same_directory_facts(st, d) ? kUnchanged : code(ProgramError::Changed);
}

Validation revalidate_file_status(int fd, const Image& image) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return code(ProgramError::Changed);
  if (!acceptable_file(st)) return code(ProgramError::UnsafeImage);
  return same_file_facts(st, image) ? kUnchanged : code(ProgramError::Changed);
}

}  // namespace

Image::Image(Image&& other) noexcept
    : path(std::move(other.path)),
      ancestors(std::move(other.ancestors)),
      sha256(std::move(other.sha256)),
      device(other.device),
      inode(other.inode),
      bytes(other.bytes),
      mode(other.mode),
      uid(other.uid),
      modified(other.modified),
      changed(other.changed),
      fd(other.fd) {
  // The moved-from image loses its handles, so its destructor closes nothing the new image now
  // owns.
  other.ancestors.clear();
  other.fd = -1;
}

Image::~Image() {
  for (const auto& d : ancestors) ::close(d.fd);
  if (fd >= 0) ::close(fd);
}

Image::Opened Image::open(std::string_view path) {
  const auto parts = plain_components(path);
  // A path that plain_components rejects is UnsafeImage, while no components or more than
  // kMaxImageComponents is Bounds.
  if (path.size() > kMaxPathBytes || !parts) return {std::nullopt, ProgramError::UnsafeImage};
  if (parts->empty() || parts->size() > kMaxImageComponents) return {std::nullopt, ProgramError::Bounds};
  Image image;
  image.path = std::string(path);
  if (auto error = open_ancestors(image, *parts)) return {std::nullopt, *error};
  if (auto error = open_file(image, parts->back())) return {std::nullopt, *error};
  // Checks again at once, so a change between the walk and the hash is caught before the image is
  // returned; the failing code is passed back as a ProgramError.
  if (const auto result = image.revalidate(); result != kUnchanged) {
    return {std::nullopt, static_cast<ProgramError>(result)};
  }
  return {std::move(image), ProgramError::Unavailable};
}

Validation Image::revalidate() const {
  // A moved-from image has no ancestors and is never reported as unchanged.
  if (ancestors.empty()) return code(ProgramError::Changed);
  for (const auto& d : ancestors) {
    if (const auto result = revalidate_ancestor(d); result != kUnchanged) return result;
  }
  const auto parts = plain_components(path);
  if (!parts || parts->empty()) return code(ProgramError::Changed);
  const std::string name(parts->back());
  // Reopens the file by name under the held parent and compares both the fresh descriptor and the
  // held one against the recorded facts. The name and the open file must still be the same file.
  const int again = ::openat(ancestors.back().fd, name.c_str(), kFileFlags);
  if (again < 0) return code(ProgramError::Unavailable);
  const auto fresh = revalidate_file_status(again, *this);
  ::close(again);
  if (fresh != kUnchanged) return fresh;
  return revalidate_file_status(fd, *this);
}

bool has_loader_variable(char** environment) {
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // The name ends at the first '='; an entry without one is a name in full. Both DYLD_ and LD_
    // prefixes are refused.
    const auto name = variable.substr(0, variable.find('='));
    if (name.starts_with("DYLD_") || name.starts_with("LD_")) return true;
  }
  return false;
}

PathCapture kernel_image_path() {
  std::vector<char> buffer(kMaxPathBytes, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return {std::nullopt, ProgramError::Unavailable};
  // readlink does not add a terminator, and a result that fills the buffer may be cut short, so it
  // is treated as Bounds.
  if (static_cast<std::size_t>(n) >= buffer.size()) return {std::nullopt, ProgramError::Bounds};
  const std::string path(buffer.data(), static_cast<std::size_t>(n));
  if (path.empty() || contains_nul(path)) return {std::nullopt, ProgramError::Unavailable};
  return {path, ProgramError::Unavailable};
}

MainCapture mapped_main(const Image& image, KernelListing& listing) {
  const std::uintptr_t header = main_image_header();
  if (header == 0) return {0, ProgramError::Unavailable};
  // Finds the mapping that contains the address of the main image header and the status of the
  // file behind it.
  const auto region = listing.region_at(header);
  if (!region) return {0, ProgramError::Unavailable};
  const auto status = listing.mapped_file_status(*region);
  if (!status) return {0, ProgramError::Unavailable};
  // On Linux the ELF header lies in a read-only segment of its own; what matters is that it is
  // mapped from the start of this very file and cannot be written.
  if (region->end - header < kHeaderBytes || !region->read || region->write || region->offset != 0 ||
      header != region->start || status->device != image.device || status->inode != image.inode ||
      status->size != image.bytes || status->uid != image.uid) {
    return {0, ProgramError::UnsafeImage};
  }
  std::array<std::uint8_t, kHeaderBytes> file{};
  if (!platform::readExactAt(image.fd, file, 0)) return {0, ProgramError::Unavailable};
  if (!is_own_executable_header(file.data())) return {0, ProgramError::UnsafeImage};
  // Bytes in memory that differ from the file's own header count as Changed, not UnsafeImage.
  if (std::memcmp(file.data(), reinterpret_cast<const void*>(header), kHeaderBytes) != 0) {
    return {0, ProgramError::Changed};
  }
  return {header, ProgramError::Unavailable};
}

std::uint32_t dynamic_status(bool signature_valid, std::optional<pid_t> tracer) {
  std::uint32_t status = signature_valid ? kStatusValid : 0;
  // Only a known tracer pid of 0 means not traced. An unknown tracer, or any other pid, sets
  // Debugged. Valid with tracer 0 gives kStatusValid alone, and with tracer 123 gives Valid and
  // Debugged, masked.
  if (!tracer || *tracer != 0) status |= kStatusDebugged;
  return status & kPublicStatusMask;
}

namespace {

IdentityCapture refused(ProgramError error) { return {std::nullopt, error, std::nullopt}; }

// A unique identifier must hold 1 to 64 bytes.
std::optional<ProgramError> unique_out_of_range(const std::vector<std::uint8_t>& cdhash) {
  // An empty identifier means the value was not obtained, while one longer than 64 bytes is out of
  // Bounds.
  if (cdhash.empty()) return ProgramError::Unavailable;
  if (cdhash.size() > 64) return ProgramError::Bounds;
  return std::nullopt;
}

IdentityCapture check_identity_once(const SigningPolicy& policy) {
  const auto self = platform::PinnedProcess::pin(::getpid());
  if (!self) return refused(ProgramError::Unavailable);
  platform::CodeIdentityError error{};
  // A failed dynamic validation is UnsafeImage, whatever error it reports.
  auto validation = platform::validateDynamic(*self, policy.anchors, policy.requirement, &error);
  if (!validation) return refused(ProgramError::UnsafeImage);
  const auto record = self->record();
  if (!record) return refused(ProgramError::Unavailable);
  if (const auto bad = unique_out_of_range(validation->identity.cdhash)) return refused(*bad);
  // The process record supplies the tracer pid. Signature flags are recorded as 0.
  Identity identity{validation->identity.cdhash, 0, dynamic_status(true, record->tracerPid)};
  return {std::move(identity), ProgramError::Unavailable, std::move(validation)};
}

// A debugged or invalid status is refused whichever way it was learned.
bool acceptable_status(const Identity& identity) {
  // Both bits are tested, so a Valid status with Debugged set is still refused.
  return (identity.public_dynamic_status & kStatusValid) != 0 &&
         (identity.public_dynamic_status & kStatusDebugged) == 0;
}

}  // namespace

IdentityCapture capture_identity(const SigningPolicy& policy) {
  // Checks twice and requires the two identities to compare equal. The first result is returned,
  // together with the validation that recheck_identity later tests with stillValidated.
  auto first = check_identity_once(policy);
  if (!first.identity) return first;
  if (!acceptable_status(*first.identity)) return refused(ProgramError::UnsafeImage);
  const auto second = check_identity_once(policy);
  if (!second.identity) return second;
  if (!(*second.identity == *first.identity)) return refused(ProgramError::Changed);
  return first;
}

IdentityCapture recheck_identity(const platform::DynamicValidation& validation, KernelListing& listing) {
  // Uses the listing's pinned process and record, so this check sees the same moment as the other
  // checks sharing that listing.
  const auto* self = listing.own_pinned();
  const auto& record = listing.own_record();
  if (self == nullptr || !record) return refused(ProgramError::Unavailable);
  platform::CodeIdentityError error{};
  if (!platform::stillValidated(*self, *record, validation, &error)) {
    // Only changedSinceValidation maps to Changed; any other failure is Unavailable.
    return refused(error == platform::CodeIdentityError::changedSinceValidation ? ProgramError::Changed
                                                                                : ProgramError::Unavailable);
  }
  if (const auto bad = unique_out_of_range(validation.identity.cdhash)) return refused(*bad);
  Identity identity{validation.identity.cdhash, 0, dynamic_status(true, record->tracerPid)};
  if (!acceptable_status(identity)) return refused(ProgramError::UnsafeImage);
  // No new validation is returned; the original one remains the reference.
  return {std::move(identity), ProgramError::Unavailable, std::nullopt};
}

std::string program_facts(const Image& image, const Identity& identity) {
  // nlohmann's objects keep their keys sorted by bytes, which is the order the document needs.
  const nlohmann::json facts = {
      {"main_image",
       {{"bytes", image.bytes},
        {"device", image.device},
        {"inode", image.inode},
        {"mode", image.mode},
        {"path", image.path},
        {"sha256", image.sha256},
        {"uid", image.uid}}},
      {"dynamic_code",
       {{"binary_identifier", to_hex(identity.unique)},
        {"loaded_libraries_authenticated", false},
        {"public_dynamic_status", identity.public_dynamic_status},
        {"publisher_authorized", false},
        {"scope", "running-main-code-signature"},
        {"security_framework_validated", true},
        {"signature_flags", identity.signature_flags},
        {"validation_network_access", false}}},
  };
  // Compact output with sorted keys makes the same facts give the same bytes, so the digest taken
  // from it is stable.
  return facts.dump();
}

}  // namespace vorlune::keeper

namespace vorlune::keeper {

namespace {

// Ends a capture step: writes the stage's line and hands back the failure.
Program::Captured failed(std::string_view stage, ProgramError error) {
  // Each stage stops the capture at its first failure, after recording that stage's name with the
  // error.
  observe_startup_failure(stage, error);
  return {std::nullopt, error};
}

}  // namespace

Program::Captured Program::capture_observed(const SigningPolicy& policy) {
  // Stages run in order, and any failure stops the chain, so later stages can rely on the values
  // captured before them.
  if (has_loader_variable(environ)) return failed("loader_environment", ProgramError::LoaderEnvironment);
  auto identity = capture_identity(policy);
  if (!identity.identity) return failed("dynamic_code_signature", identity.error);
  auto loaded = capture_loaded_images();
  if (!loaded.set) return failed("loaded_image_set", loaded.error);
  auto mapped = observe_mapped_set(*loaded.set);
  if (!mapped.images) return failed("mapped_image_set", mapped.error);
  auto boot = current_boot_identity();
  if (!boot) return failed("boot_identity", ProgramError::Unavailable);
  auto scope = capture_current_process();
  if (!scope.scope) return failed("process_identity", ProgramError::Unavailable);
  auto path = kernel_image_path();
  if (!path.path) return failed("kernel_image_path", path.error);
  auto image = Image::open(*path.path);
  if (!image.image) return failed("image_open", image.error);
  // The listing is made after the image is open, because mapped_main compares the mapping against
  // the image's recorded file facts.
  KernelListing listing;
  const auto main = mapped_main(*image.image, listing);
  if (main.header == 0) return failed("mapped_main", main.error);
  std::string digest = sha256_hex(program_facts(*image.image, *identity.identity));
  Captured captured{Program{std::move(*scope.scope), std::move(*boot), std::move(*image.image), std::move(*path.path),
                            std::move(*identity.identity), std::move(*loaded.set), std::move(*mapped.images),
                            main.header, std::move(digest), &policy, std::move(*identity.validation)},
                    ProgramError::Unavailable};
  // A full revalidate against a fresh listing runs before the program is handed out, so its stored
  // state has matched the kernel at least once.
  if (const auto result = captured.program->revalidate(); result != kUnchanged) {
    return failed("programme_revalidate", static_cast<ProgramError>(result));
  }
  return captured;
}

Validation Program::revalidate() const {
  // Builds a fresh listing for callers that do not share one.
  KernelListing listing;
  return revalidate(listing);
}

Validation Program::revalidate(KernelListing& listing) const {
  // Loaded images are checked first and again last, so a load that happens while the other checks
  // run is still caught.
  if (revalidate_loaded_images(loaded, listing.own_pid()) != kUnchanged) return code(ProgramError::Changed);
  if (has_loader_variable(environ)) return code(ProgramError::LoaderEnvironment);
  const auto& boot_now = listing.boot_identity();
  // A missing boot identity counts as Changed here, while a missing process scope counts as
  // Unavailable.
  if (!boot_now || *boot_now != boot) return code(ProgramError::Changed);
  const auto& scope_now = listing.process_scope();
  if (!scope_now.scope) return code(ProgramError::Unavailable);
  if (!(*scope_now.scope == scope)) return code(ProgramError::Changed);
  const auto path_now = kernel_image_path();
  if (!path_now.path) return code(path_now.error);
  if (*path_now.path != kernel_path) return code(ProgramError::Changed);
  // Checks the ancestor directories and the file again before the identity and the mapping, which
  // both depend on that file.
  if (const auto result = image.revalidate(); result != kUnchanged) return result;
  const auto identity_now = recheck_identity(validation, listing);
  if (!identity_now.identity) return code(identity_now.error);
  if (!(*identity_now.identity == identity)) return code(ProgramError::Changed);
  const auto main = mapped_main(image, listing);
  if (main.header == 0) return code(main.error);
  // The header must still be at the same address as at capture.
  if (main.header != main_header) return code(ProgramError::Changed);
  const auto mapped_now = observe_mapped_set(loaded, listing);
  if (!mapped_now.images) return code(mapped_now.error);
  if (*mapped_now.images != mapped) return code(ProgramError::Changed);
  return revalidate_loaded_images(loaded, listing.own_pid());
}

}  // namespace vorlune::keeper
