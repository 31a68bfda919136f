#pragma once
// Two identities the keeper can derive again from the kernel at any moment: the boot identity
// (a digest naming the current boot) and the process scope (a process named by its id, its
// start time and its boot). Unchanged always means a fresh capture equals the kept one.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "keeper/json_line.h"
#include "keeper/keeper_error.h"

namespace vorlune::keeper {

inline constexpr std::string_view kScopeFormat = "vorlune-native-process-scope-v1";

enum class NativeScopeKind : std::uint8_t { process = 0, posix_process_group = 1, windows_job = 2, linux_cgroup = 3 };
std::string_view scope_word(NativeScopeKind kind);

struct MacosBirth {
  std::uint64_t seconds = 0;
  std::uint64_t microseconds = 0;
  friend bool operator==(const MacosBirth&, const MacosBirth&) = default;
};
struct LinuxBirth {
  std::uint64_t ticks = 0;
  friend bool operator==(const LinuxBirth&, const LinuxBirth&) = default;
};
struct WindowsBirth {
  std::uint64_t filetime = 0;
  friend bool operator==(const WindowsBirth&, const WindowsBirth&) = default;
};
using ProcessBirth = std::variant<MacosBirth, LinuxBirth, WindowsBirth>;

struct NativeInfrastructureDomainIdentity {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string namespace_;

  // Success, or false for Unavailable.
  bool validate() const;
  void write_json(JsonLine& out) const;
  friend bool operator==(const NativeInfrastructureDomainIdentity& a, const NativeInfrastructureDomainIdentity& b);
};

struct NativeProcessScope {
  std::string format{kScopeFormat};
  std::uint64_t version = 1;
  std::uint32_t pid = 0;
  NativeScopeKind scope = NativeScopeKind::process;
  ProcessBirth birth;
  std::optional<std::string> boot_sha256;
  std::optional<std::string> pid_namespace;
  std::optional<NativeInfrastructureDomainIdentity> infrastructure_domain;

  // Success, or false for Invalid.
  bool validate() const;
  void write_json(JsonLine& out) const;
  friend bool operator==(const NativeProcessScope&, const NativeProcessScope&) = default;
};

// The boot identity, 64 lower-case hex digits.
using NativeBootIdentity = std::string;

// The kernel's 37-byte boot value (36 UUID characters and a NUL) as the boot identity, or
// nothing when it is not a non-zero UUID. The caller's buffer is cleared.
std::optional<NativeBootIdentity> boot_identity_from_kernel_value(std::array<char, 37>& raw);
// From /proc/sys/kernel/random/boot_id; nothing when it cannot be read.
std::optional<NativeBootIdentity> current_boot_identity();

// What the kernel says about one process, as the scope capture needs it.
struct KernelProcessInfo {
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;
  bool zombie = false;
  std::uint64_t pid_namespace_device = 0;
  std::uint64_t pid_namespace_inode = 0;
};

struct ScopeCapture {
  std::optional<NativeProcessScope> scope;
  NativeScopeError error = NativeScopeError::Unavailable;
};

// Builds and validates the scope of process `own_pid` from what the kernel reported.
ScopeCapture scope_from_kernel(std::int64_t own_pid, const std::optional<KernelProcessInfo>& info,
                               const std::optional<NativeBootIdentity>& boot);
// The scope of the calling process.
ScopeCapture capture_current_process();

// 64 lower-case hex digits naming a pid namespace by its nsfs device and inode.
std::string pid_namespace_text(std::uint64_t device, std::uint64_t inode);

}  // namespace vorlune::keeper
