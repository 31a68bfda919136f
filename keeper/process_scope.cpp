/*
 * Derives, checks and writes out the keeper's native identities. It builds a boot identity by
 * hashing the kernel's boot UUID, names a pid namespace by hashing its nsfs device and inode, and
 * turns kernel process facts into a process scope. scope_from_kernel builds a Linux process scope
 * and runs NativeProcessScope::validate on it, so any scope it returns has passed those rules. The
 * write_json functions emit keys in a fixed order into a JsonLine, and each birth variant is
 * tagged with a kind word.
 */
#include "keeper/process_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "common/sha256.h"
#include "keeper/kernel_listing.h"
#include "keeper/paths.h"
#include "platform/files/descriptor_io.h"
#include "platform/files/unique_fd.h"

namespace vorlune::keeper {

namespace {

// Domain tags and platform words are joined with NUL separators before hashing, so different
// inputs cannot run together into the same bytes.
constexpr std::string_view kBootTag = "vorlune-native-boot-identity-v1";
constexpr std::string_view kBootPlatformWord = "macos";
constexpr std::string_view kNamespaceTag = "vorlune-native-pid-namespace-v1";
constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";
// The largest signed 32-bit value; validate rejects any pid above it.
constexpr std::uint64_t kMaxPid = 2147483647;

bool is_nonzero_uuid(std::string_view text) {
  // The text must have UUID shape and contain at least one character other than '0' and '-'. A
  // UUID made only of zeros and hyphens is refused.
  return is_uuid(text) && text.find_first_not_of("0-") != std::string_view::npos;
}

// Writes a tagged object whose kind word decides the remaining keys: seconds and microseconds,
// ticks, or filetime. The final branch uses std::get because only the Windows alternative is left.
void write_birth(JsonLine& out, const ProcessBirth& birth) {
  out.open_object();
  if (const auto* mac = std::get_if<MacosBirth>(&birth)) {
    out.key("kind").text("macos").key("seconds").number(mac->seconds).key("microseconds").number(mac->microseconds);
  } else if (const auto* linux_birth = std::get_if<LinuxBirth>(&birth)) {
    out.key("kind").text("linux").key("ticks").number(linux_birth->ticks);
  } else {
    out.key("kind").text("windows").key("filetime").number(std::get<WindowsBirth>(birth).filetime);
  }
  out.close_object();
}

// Ties each birth variant to the scopes it may have and to whether a pid namespace may be present.
// macOS and Windows births must have no namespace. A Linux birth must have a 64-digit lower-hex
// namespace and any scope except windows_job.
bool birth_rules_hold(const NativeProcessScope& s) {
  if (const auto* mac = std::get_if<MacosBirth>(&s.birth)) {
    // Microseconds must stay below one second, and a zero start time counts as not captured.
    return mac->seconds != 0 && mac->microseconds < 1000000 &&
           (s.scope == NativeScopeKind::process || s.scope == NativeScopeKind::posix_process_group) && !s.pid_namespace;
  }
  if (const auto* win = std::get_if<WindowsBirth>(&s.birth)) {
    return win->filetime != 0 && (s.scope == NativeScopeKind::process || s.scope == NativeScopeKind::windows_job) &&
           !s.pid_namespace;
  }
  const auto& linux_birth = std::get<LinuxBirth>(s.birth);
  return linux_birth.ticks != 0 && s.scope != NativeScopeKind::windows_job && s.pid_namespace &&
         is_lower_hex(*s.pid_namespace, 64);
}

}  // namespace

std::string_view scope_word(NativeScopeKind kind) {
  switch (kind) {
    case NativeScopeKind::process:
      return "process";
    case NativeScopeKind::posix_process_group:
      return "posix_process_group";
    case NativeScopeKind::windows_job:
      return "windows_job";
    case NativeScopeKind::linux_cgroup:
      return "linux_cgroup";
  }
  // Reached only for a value outside the enumerators, which then falls back to "process".
  return "process";
}

bool NativeInfrastructureDomainIdentity::validate() const {
  // The path must fit kMaxPathBytes, the inode must be non-zero, and the namespace must be a
  // 64-digit hex digest before the path is split.
  if (path.size() > kMaxPathBytes || inode == 0 || !is_lower_hex(namespace_, 64)) return false;
  const auto parts = plain_components(path);
  // The path must lie strictly below sys/fs/cgroup. The components sys, fs, cgroup, x pass, but
  // sys, fs, cgroup alone fails the size greater than 3 check.
  return parts && parts->size() > 3 && (*parts)[0] == "sys" && (*parts)[1] == "fs" && (*parts)[2] == "cgroup";
}

void NativeInfrastructureDomainIdentity::write_json(JsonLine& out) const {
  out.open_object();
  out.key("path").text(path).key("device").number(device).key("inode").number(inode);
  out.key("namespace").text(namespace_);
  out.close_object();
}

bool operator==(const NativeInfrastructureDomainIdentity& a, const NativeInfrastructureDomainIdentity& b) {
  // Paths are compared through same_path, not byte for byte; the numeric fields must match
  // exactly.
  return a.device == b.device && a.inode == b.inode && a.namespace_ == b.namespace_ && same_path(a.path, b.path);
}

bool NativeProcessScope::validate() const {
  if (format != kScopeFormat || version != 1) return false;
  if (pid < 1 || pid > kMaxPid) return false;
  // Pid 1 cannot be a posix_process_group scope.
  if (pid == 1 && scope == NativeScopeKind::posix_process_group) return false;
  if (!birth_rules_hold(*this)) return false;
  if (boot_sha256 && !is_lower_hex(*boot_sha256, 64)) return false;
  // An infrastructure domain must be present exactly when the scope is linux_cgroup. A cgroup
  // scope also needs a boot identity and a domain that passes its own validate.
  if ((scope == NativeScopeKind::linux_cgroup) != infrastructure_domain.has_value()) return false;
  if (scope == NativeScopeKind::linux_cgroup && (!boot_sha256 || !infrastructure_domain->validate())) return false;
  return true;
}

void NativeProcessScope::write_json(JsonLine& out) const {
  out.open_object();
  out.key("format").text(format).key("version").number(version).key("pid").number(pid);
  out.key("scope").text(scope_word(scope));
  out.key("birth");
  write_birth(out, birth);
  // Absent optionals go through optional_text, so the key order stays the same whether or not the
  // value is set.
  out.key("boot_sha256").optional_text(boot_sha256);
  out.key("pid_namespace").optional_text(pid_namespace);
  if (infrastructure_domain) {
    out.key("infrastructure_domain");
    infrastructure_domain->write_json(out);
  }
  out.close_object();
}

std::optional<NativeBootIdentity> boot_identity_from_kernel_value(std::array<char, 37>& raw) {
  std::optional<NativeBootIdentity> identity;
  // Only the first 36 bytes are read as the UUID; byte 36 must be the terminating NUL.
  const std::string_view text(raw.data(), 36);
  if (raw[36] == '\0' && is_nonzero_uuid(text)) {
    std::string input{kBootTag};
    input.push_back('\0');
    input.append(kBootPlatformWord);
    input.push_back('\0');
    // The UUID is lower-cased first, so upper- and lower-case forms of the same boot give the same
    // digest.
    input.append(ascii_lower(text));
    identity = sha256_hex(input);
  }
  ::explicit_bzero(raw.data(), raw.size());
  return identity;
}

std::optional<NativeBootIdentity> current_boot_identity() {
  const platform::UniqueFd fd(::open(kBootIdFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  // The kernel gives 36 characters and a line feed; one byte more shows a longer value.
  std::array<std::uint8_t, 38> text{};
  const auto got = platform::readFully(fd.get(), text);
  std::array<char, 37> raw{};
  // Accepts only exactly 37 bytes with a line feed at index 36. Then raw keeps its zero byte at
  // index 36, which boot_identity_from_kernel_value requires.
  const bool whole = got && *got == 37 && text[36] == '\n';
  if (whole) std::memcpy(raw.data(), text.data(), 36);
  ::explicit_bzero(text.data(), text.size());
  if (!whole) return std::nullopt;
  return boot_identity_from_kernel_value(raw);
}

std::string pid_namespace_text(std::uint64_t device, std::uint64_t inode) {
  std::string input{kNamespaceTag};
  input.push_back('\0');
  input.append("linux");
  input.push_back('\0');
  // Device 4 and inode 99 become "4:99" after the tag, "linux" and two NUL separators, and the
  // hash of that string is the namespace text.
  input.append(std::to_string(device) + ":" + std::to_string(inode));
  return sha256_hex(input);
}

ScopeCapture scope_from_kernel(std::int64_t own_pid, const std::optional<KernelProcessInfo>& info,
                               const std::optional<NativeBootIdentity>& boot) {
  // A non-positive own pid is Invalid, while missing, mismatched, zero-tick or zombie kernel facts
  // are Unavailable.
  if (own_pid < 1) return {std::nullopt, NativeScopeError::Invalid};
  if (!info || info->pid != own_pid || info->start_ticks == 0 || info->zombie) {
    return {std::nullopt, NativeScopeError::Unavailable};
  }
  NativeProcessScope scope;
  scope.pid = static_cast<std::uint32_t>(own_pid);
  scope.scope = NativeScopeKind::process;
  scope.birth = LinuxBirth{info->start_ticks};
  // The boot identity may be absent here; validate allows that for a plain process scope.
  scope.boot_sha256 = boot;
  scope.pid_namespace = pid_namespace_text(info->pid_namespace_device, info->pid_namespace_inode);
  if (!scope.validate()) return {std::nullopt, NativeScopeError::Invalid};
  // On success the error field carries Unavailable, but callers look only at the scope.
  return {std::move(scope), NativeScopeError::Unavailable};
}

// Reads through a fresh KernelListing, so each call sees the kernel's facts at that moment.
ScopeCapture capture_current_process() { return KernelListing().process_scope(); }

}  // namespace vorlune::keeper
