/*
 * These tests check NativeProcessScope: which field combinations validate, its exact JSON forms,
 * and field-by-field equality. They also cover deriving the boot digest from the raw kernel boot
 * value, and building a scope from kernel process facts. Most tests are tables: a valid control
 * row, then rows that each change one field from the macOS or Linux-cgroup fixture and state the
 * expected result. The last tests capture the running process and require that repeated captures
 * agree.
 */
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "keeper/process_scope.h"

namespace vorlune::keeper {
namespace {

// Both strings are 64 lower-case hex digits, the form the digest and namespace checks accept.
const std::string kBoot(64, 'b');
const std::string kNamespace(64, 'c');

NativeProcessScope macos_scope() {
  NativeProcessScope s;
  s.pid = 311;
  s.birth = MacosBirth{1700000000, 999999};
  s.boot_sha256 = kBoot;
  return s;
}

// A Linux cgroup scope, which needs a pid namespace and an infrastructure domain under
// /sys/fs/cgroup; the domain reuses kNamespace as its namespace.
NativeProcessScope linux_cgroup_scope() {
  NativeProcessScope s;
  s.pid = 4242;
  s.scope = NativeScopeKind::linux_cgroup;
  s.birth = LinuxBirth{12345};
  s.boot_sha256 = kBoot;
  s.pid_namespace = kNamespace;
  s.infrastructure_domain = NativeInfrastructureDomainIdentity{"/sys/fs/cgroup/user.slice/a", 7, 99, kNamespace};
  return s;
}

// Drops the trailing line feed so expected texts can leave it out, and returns a marker if the
// bound is exceeded.
std::string json_of(const NativeProcessScope& scope) {
  JsonLine out;
  scope.write_json(out);
  auto line = out.finish();
  return line ? line->substr(0, line->size() - 1) : "<over bound>";
}

TEST(NativeProcessScope, ValidationRules) {
  struct Row {
    const char* name;
    std::function<NativeProcessScope()> make;
    bool valid;
  };
  // Rows marked "control" must validate. Every other row changes one field of a valid fixture, so
  // a rejection points at that field.
  const Row rows[] = {
      {"control: macos process", [] { return macos_scope(); }, true},
      {"control: linux cgroup with domain", [] { return linux_cgroup_scope(); }, true},
      {"control: no boot identity",
       [] {
         auto s = macos_scope();
         s.boot_sha256.reset();
         return s;
       },
       true},
      {"control: windows job",
       [] {
         auto s = macos_scope();
         s.birth = WindowsBirth{5};
         s.scope = NativeScopeKind::windows_job;
         return s;
       },
       true},
      {"control: linux process group",
       [] {
         auto s = linux_cgroup_scope();
         s.scope = NativeScopeKind::posix_process_group;
         s.infrastructure_domain.reset();
         return s;
       },
       true},
      {"other format word",
       [] {
         auto s = macos_scope();
         s.format = "vorlune-native-process-scope-v2";
         return s;
       },
       false},
      {"version 2",
       [] {
         auto s = macos_scope();
         s.version = 2;
         return s;
       },
       false},
      {"pid 0",
       [] {
         auto s = macos_scope();
         s.pid = 0;
         return s;
       },
       false},
      {"pid negative as signed",
       [] {
         auto s = macos_scope();
         // Only the top bit is set, so the pid is negative when read as a signed 32-bit value.
         s.pid = 0x80000000u;
         return s;
       },
       false},
      {"pid 1 as process group",
       [] {
         auto s = macos_scope();
         s.pid = 1;
         s.scope = NativeScopeKind::posix_process_group;
         return s;
       },
       false},
      {"macos zero seconds",
       [] {
         auto s = macos_scope();
         s.birth = MacosBirth{0, 1};
         return s;
       },
       false},
      {"macos 1,000,000 microseconds",
       [] {
         auto s = macos_scope();
         // 999999 microseconds validate in the fixture but 1000000 does not, so microseconds must
         // stay below one second.
         s.birth = MacosBirth{1, 1000000};
         return s;
       },
       false},
      {"macos with pid namespace",
       [] {
         auto s = macos_scope();
         s.pid_namespace = kNamespace;
         return s;
       },
       false},
      {"macos windows job",
       [] {
         auto s = macos_scope();
         s.scope = NativeScopeKind::windows_job;
         return s;
       },
       false},
      {"windows zero filetime",
       [] {
         auto s = macos_scope();
         s.birth = WindowsBirth{0};
         return s;
       },
       false},
      {"linux without pid namespace",
       [] {
         auto s = linux_cgroup_scope();
         s.pid_namespace.reset();
         return s;
       },
       false},
      {"linux upper-case namespace",
       [] {
         auto s = linux_cgroup_scope();
         // The same digit in upper case is rejected, so only lower-case hex passes.
         s.pid_namespace = std::string(64, 'C');
         return s;
       },
       false},
      {"linux zero ticks",
       [] {
         auto s = linux_cgroup_scope();
         s.birth = LinuxBirth{0};
         return s;
       },
       false},
      {"linux windows job",
       [] {
         auto s = linux_cgroup_scope();
         s.scope = NativeScopeKind::windows_job;
         s.infrastructure_domain.reset();
         return s;
       },
       false},
      {"boot digest of 63 digits",
       [] {
         auto s = macos_scope();
         // One digit short of the required 64.
         s.boot_sha256 = std::string(63, 'b');
         return s;
       },
       false},
      {"cgroup without domain",
       [] {
         auto s = linux_cgroup_scope();
         s.infrastructure_domain.reset();
         return s;
       },
       false},
      {"cgroup without boot identity",
       [] {
         auto s = linux_cgroup_scope();
         s.boot_sha256.reset();
         return s;
       },
       false},
      {"cgroup root as domain",
       [] {
         auto s = linux_cgroup_scope();
         // The cgroup root itself, even written with a trailing slash, does not count as a domain.
         s.infrastructure_domain->path = "/sys/fs/cgroup/";
         return s;
       },
       false},
      {"domain outside cgroup tree",
       [] {
         auto s = linux_cgroup_scope();
         // Shares the string prefix "/sys/fs/cgroup" but not the path component, so a bare prefix
         // match would wrongly accept it.
         s.infrastructure_domain->path = "/sys/fs/cgroupx/a";
         return s;
       },
       false},
      {"domain with dot-dot",
       [] {
         auto s = linux_cgroup_scope();
         s.infrastructure_domain->path = "/sys/fs/cgroup/a/../b";
         return s;
       },
       false},
      {"domain inode 0",
       [] {
         auto s = linux_cgroup_scope();
         s.infrastructure_domain->inode = 0;
         return s;
       },
       false},
      {"domain path too long",
       [] {
         auto s = linux_cgroup_scope();
         // The prefix is 15 bytes, plus 4082, giving a path of 4097 bytes, which validation
         // rejects.
         s.infrastructure_domain->path = "/sys/fs/cgroup/" + std::string(4082, 'a');
         return s;
       },
       false},
      {"process scope carrying a domain",
       [] {
         auto s = linux_cgroup_scope();
         // Only the cgroup kind may carry an infrastructure domain; a process scope that keeps one
         // is invalid.
         s.scope = NativeScopeKind::process;
         return s;
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.make().validate(), row.valid);
  }
}

TEST(NativeProcessScope, JsonForms) {
  EXPECT_EQ(json_of(macos_scope()),
            R"({"format":"vorlune-native-process-scope-v1","version":1,"pid":311,"scope":"process",)"
            R"("birth":{"kind":"macos","seconds":1700000000,"microseconds":999999},"boot_sha256":")" +
                kBoot + R"(","pid_namespace":null})");
  auto no_boot = macos_scope();
  no_boot.boot_sha256.reset();
  // The largest 64-bit filetime round-trips as its full decimal value, and an absent boot digest
  // is written as null.
  no_boot.birth = WindowsBirth{18446744073709551615u};
  EXPECT_EQ(json_of(no_boot),
            R"({"format":"vorlune-native-process-scope-v1","version":1,"pid":311,"scope":"process",)"
            R"("birth":{"kind":"windows","filetime":18446744073709551615},"boot_sha256":null,"pid_namespace":null})");
  // The infrastructure_domain key comes after pid_namespace and is present only when a domain is
  // set.
  EXPECT_EQ(json_of(linux_cgroup_scope()),
            R"({"format":"vorlune-native-process-scope-v1","version":1,"pid":4242,"scope":"linux_cgroup",)"
            R"("birth":{"kind":"linux","ticks":12345},"boot_sha256":")" +
                kBoot + R"(","pid_namespace":")" + kNamespace +
                R"(","infrastructure_domain":{"path":"/sys/fs/cgroup/user.slice/a","device":7,)"
                R"("inode":99,"namespace":")" +
                kNamespace + R"("}})");
}

TEST(NativeProcessScope, EqualityIsFieldByField) {
  auto other = macos_scope();
  other.birth = MacosBirth{1700000000, 999998};
  EXPECT_NE(macos_scope(), other);
  other = macos_scope();
  other.boot_sha256.reset();
  EXPECT_NE(macos_scope(), other);
  auto a = linux_cgroup_scope();
  auto b = linux_cgroup_scope();
  // Doubled and trailing slashes do not make the paths unequal, because comparison goes by path
  // component.
  b.infrastructure_domain->path = "/sys/fs//cgroup/user.slice/a/";
  EXPECT_EQ(a, b) << "domain paths compare component by component";
  b.infrastructure_domain->namespace_ = std::string(64, 'd');
  EXPECT_NE(a, b);
}

// The array starts zeroed and at most 37 bytes are copied. A 36-character value leaves the last
// byte NUL, while a 37-character one fills the array with no NUL.
std::array<char, 37> kernel_value(const char* text) {
  std::array<char, 37> raw{};
  std::memcpy(raw.data(), text, std::min<std::size_t>(std::strlen(text), 37));
  return raw;
}

TEST(NativeBootIdentity, KernelValues) {
  // Digests computed independently of this code (Python hashlib).
  const std::string lower_digest = "feea9ac1745d2920b4ad5719333e6080b05a2abd4189b578b526972ed5d4814c";
  struct Row {
    const char* name;
    const char* value;
    std::optional<std::string> digest;
  };
  const Row rows[] = {
      {"control: lower case", "6f1c2b3a-9d4e-4f50-8a7b-c1d2e3f4a5b6", lower_digest},
      {"upper case gives the same digest", "6F1C2B3A-9D4E-4F50-8A7B-C1D2E3F4A5B6", lower_digest},
      {"one non-zero digit is enough", "00000000-0000-0000-0000-000000000001",
       "361d27c444a1b0ff415646d2350f1b6be85be40ba03a417bc256c1cc137414a8"},
      {"all zeros", "00000000-0000-0000-0000-000000000000", std::nullopt},
      {"misplaced dash", "6f1c2b3a9-d4e-4f50-8a7b-c1d2e3f4a5b6", std::nullopt},
      {"letter outside A-F", "6f1c2b3a-9d4e-4f50-8a7b-c1d2e3f4a5bg", std::nullopt},
      {"no terminating NUL", "6f1c2b3a-9d4e-4f50-8a7b-c1d2e3f4a5b6x", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto raw = kernel_value(row.value);
    EXPECT_EQ(boot_identity_from_kernel_value(raw), row.digest);
    // The raw kernel value is zeroed after every call, whether parsing succeeded or failed.
    EXPECT_EQ(raw, (std::array<char, 37>{})) << "the raw value is cleared";
  }
}

// Two calls must give the same 64-character digest for the running boot.
TEST(NativeBootIdentity, CurrentBootIsStable) {
  const auto first = current_boot_identity();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(current_boot_identity(), first);
}

TEST(ProcessScopeCapture, KernelFactsThatFailTheCapture) {
  const KernelProcessInfo good{311, 987654, false, 4, 4026531836};
  struct Row {
    const char* name;
    std::int64_t own_pid;
    std::optional<KernelProcessInfo> info;
    std::optional<NativeScopeError> error;
  };
  // Copies the good facts and applies one change, so each row differs from the control in a single
  // field.
  auto with = [&](auto change) {
    auto info = good;
    change(info);
    return std::optional<KernelProcessInfo>(info);
  };
  const Row rows[] = {
      {"control", 311, good, std::nullopt},
      {"own id below 1", 0, good, NativeScopeError::Invalid},
      {"kernel query failed", 311, std::nullopt, NativeScopeError::Unavailable},
      {"record of another process", 311, with([](auto& i) { i.pid = 312; }), NativeScopeError::Unavailable},
      {"zero start time", 311, with([](auto& i) { i.start_ticks = 0; }), NativeScopeError::Unavailable},
      {"zombie", 311, with([](auto& i) { i.zombie = true; }), NativeScopeError::Unavailable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The boot digest is passed in so that only the kernel facts vary between rows.
    const auto capture = scope_from_kernel(row.own_pid, row.info, kBoot);
    EXPECT_EQ(capture.scope.has_value(), !row.error);
    if (row.error) {
      EXPECT_EQ(capture.error, *row.error);
    }
  }
}

TEST(ProcessScopeCapture, WithoutBootIdentityTheScopeStillValidates) {
  const auto capture = scope_from_kernel(311, KernelProcessInfo{311, 5, false, 4, 9}, std::nullopt);
  ASSERT_TRUE(capture.scope);
  EXPECT_TRUE(capture.scope->validate());
  // Without a boot digest, boot_sha256 is null while pid_namespace is still a string, so the
  // namespace does not depend on the boot identity.
  EXPECT_NE(json_of(*capture.scope).find(R"("boot_sha256":null,"pid_namespace":")"), std::string::npos);
}

TEST(ProcessScopeCapture, OwnProcess) {
  const auto first = capture_current_process();
  ASSERT_TRUE(first.scope);
  EXPECT_EQ(first.scope->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(first.scope->boot_sha256, current_boot_identity());
  EXPECT_TRUE(std::holds_alternative<LinuxBirth>(first.scope->birth));
  // A second capture of the same process must equal the first field by field.
  EXPECT_EQ(capture_current_process().scope, first.scope);
}

}  // namespace
}  // namespace vorlune::keeper
