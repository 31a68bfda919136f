#pragma once
// The running program's identity: the main executable reached without following links and
// hashed, the mapped main image compared with that file, every loaded and mapped image, the
// process's dynamic code signature, its process scope and boot identity, and the absence of
// loader variables. Captured once; revalidate() answers whether all of it still holds.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keeper/keeper_error.h"
#include "keeper/kernel_listing.h"
#include "keeper/loaded_images.h"
#include "keeper/mapped_images.h"
#include "keeper/process_scope.h"
#include "platform/codeidentity/code_identity.h"

namespace vorlune::keeper {

inline constexpr std::uint64_t kMaxImageBytes = 512ull * 1024 * 1024;
inline constexpr std::size_t kMaxImageComponents = 128;

// Which signature the keeper's own executable must carry, and whose keys are trusted.
struct SigningPolicy {
  platform::TrustAnchors anchors;
  platform::CodeRequirement requirement;
};

struct FileTimes {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  friend bool operator==(const FileTimes&, const FileTimes&) = default;
};

struct RetainedDirectory {
  std::string path;
  int fd = -1;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
};

// The main executable file as opened; owns its descriptors.
class Image {
 public:
  struct Opened;
  static Opened open(std::string_view path);
  Validation revalidate() const;

  Image(Image&& other) noexcept;
  Image& operator=(Image&&) = delete;
  Image(const Image&) = delete;
  ~Image();

  std::string path;
  std::vector<RetainedDirectory> ancestors;  // "/" down to the file's parent
  std::string sha256;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t bytes = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  FileTimes modified;
  FileTimes changed;
  int fd = -1;

 private:
  Image() = default;
};

struct Image::Opened {
  std::optional<Image> image;
  ProgramError error = ProgramError::Unavailable;
};

// The process's dynamic code signature as our code-identity layer reports it.
struct Identity {
  std::vector<std::uint8_t> unique;  // the cdhash
  std::uint32_t signature_flags = 0;
  std::uint32_t public_dynamic_status = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};
inline constexpr std::uint32_t kStatusValid = 0x1;
inline constexpr std::uint32_t kStatusDebugged = 0x10000000;
inline constexpr std::uint32_t kPublicStatusMask = 0x14000301;

struct IdentityCapture {
  std::optional<Identity> identity;
  ProgramError error = ProgramError::Unavailable;
  std::optional<platform::DynamicValidation> validation;  // what the full check hashed
};
// The full check: the executable's content hashed against its signature, twice.
IdentityCapture capture_identity(const SigningPolicy& policy);
// The same answer for a process already checked in full, from facts that need no hashing: the
// process is still the one validated, it still runs the very file hashed (unchanged status, same
// cdhash), and no tracer is attached.
// The own process and its record come from the observation's listing.
IdentityCapture recheck_identity(const platform::DynamicValidation& validation, KernelListing& listing);
// The status bits a check of this process reports: valid when the signature held, debugged
// while a tracer is attached (an unknown tracer counts as attached).
std::uint32_t dynamic_status(bool signature_valid, std::optional<pid_t> tracer);

// The first environment variable whose name begins with "DYLD_" or "LD_", if any.
bool has_loader_variable(char** environment);

struct PathCapture {
  std::optional<std::string> path;
  ProgramError error = ProgramError::Unavailable;
};
// The executable path the kernel records for this process.
PathCapture kernel_image_path();

struct MainCapture {
  std::uintptr_t header = 0;
  ProgramError error = ProgramError::Unavailable;
};
MainCapture mapped_main(const Image& image, KernelListing& listing);

class Program {
 public:
  struct Captured;
  // On failure one startup failure line naming the stage has been written.
  static Captured capture_observed(const SigningPolicy& policy);
  // kUnchanged or a ProgramError code; writes nothing. The kernel's listings are read once, into
  // the caller's listing when given.
  Validation revalidate() const;
  Validation revalidate(KernelListing& listing) const;

  NativeProcessScope scope;
  NativeBootIdentity boot;
  Image image;
  std::string kernel_path;
  Identity identity;
  LoadedImageSet loaded;
  std::vector<MappedImage> mapped;
  std::uintptr_t main_header = 0;
  std::string digest;
  const SigningPolicy* policy = nullptr;
  platform::DynamicValidation validation;
};

struct Program::Captured {
  std::optional<Program> program;
  ProgramError error = ProgramError::Unavailable;
};

// The program facts document whose SHA-256 is the program digest.
std::string program_facts(const Image& image, const Identity& identity);

}  // namespace vorlune::keeper
