#pragma once
// The member at the other end of a connection, known from kernel facts only: its credentials
// token, identifiers, birth and a retained handle on the process (its task name). Captured once
// per connection, observed again around every step; unchanged means every fact is the same.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>

#include "common/result.h"
#include "keeper/json_line.h"
#include "keeper/keeper_error.h"
#include "keeper/kernel_listing.h"
#include "keeper/process_scope.h"
#include "platform/sockets/peer_kernel.h"

namespace vorlune::keeper {

using platform::sockets::PeerKernel;
using platform::sockets::PeerToken;
using UniqueInfo = platform::sockets::UniqueIdentifiers;

// What makes one process distinct over time.
struct Birth {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint32_t uid = 0;
  std::uint32_t ruid = 0;
  std::uint32_t svuid = 0;
  std::uint64_t seconds = 0;
  std::uint64_t microseconds = 0;
  std::uint64_t unique = 0;
  std::int32_t version = 0;
  friend bool operator==(const Birth&, const Birth&) = default;
};

Result<Birth, Validation> birth(PeerKernel& kernel, pid_t pid);

// A retained handle on the member's process, released only by the process that acquired it.
class TaskName {
 public:
  static Result<TaskName, Validation> acquire(PeerKernel& kernel, pid_t pid);
  TaskName(TaskName&& other) noexcept;
  TaskName& operator=(TaskName&&) = delete;
  ~TaskName();
  // 255 while the handle still names the live process `pid`.
  Validation check(pid_t pid) const;
  std::uint32_t port() const { return static_cast<std::uint32_t>(port_); }
  pid_t acquirer() const { return acquirer_; }

 private:
  TaskName(PeerKernel* kernel, int port, pid_t acquirer) : kernel_(kernel), port_(port), acquirer_(acquirer) {}
  PeerKernel* kernel_;
  int port_;
  pid_t acquirer_;
};

// One observation of the member.
struct MacPolicyProvenance {
  std::int32_t original_pid = 0;
  std::uint64_t original_unique = 0;
  std::int32_t original_version = 0;
  PeerToken original_audit_token;
  Birth original_member_birth;
  std::array<std::uint32_t, 2> original_local_task_name{};  // [acquiring pid, port]
  NativeBootIdentity original_boot_sha256;
  NativeProcessScope original_observer;
  std::optional<NativeBootIdentity> observed_boot_sha256;
  std::optional<NativeProcessScope> observed_observer;
  std::optional<PeerToken> observed_audit_token;
  std::optional<UniqueInfo> observed_unique;
  std::optional<Birth> observed_member_birth;
  Validation task_check = kUnchanged;
  Validation validation = kUnchanged;

  void write_json(JsonLine& out) const;
};

class MacPolicyKernelPeer {
 public:
  // The peer of `connection`, which must be an unprivileged member; else the failing code.
  static Result<MacPolicyKernelPeer, Validation> capture(PeerKernel& kernel, int connection);
  MacPolicyProvenance observe(int connection) const;
  // The keeper's own boot and scope come from `listing`, which the caller may share with its own
  // observation of the keeper made at the same moment.
  MacPolicyProvenance observe(int connection, KernelListing& listing) const;
  Validation revalidate(int connection) const { return observe(connection).validation; }

  pid_t pid() const { return pid_; }
  std::uint64_t unique() const { return unique_; }
  std::int32_t pid_version() const { return version_; }

 private:
  MacPolicyKernelPeer(PeerKernel& kernel, TaskName task) : kernel_(&kernel), task_(std::move(task)) {}

  PeerKernel* kernel_;
  pid_t pid_ = 0;
  std::uint64_t unique_ = 0;
  std::int32_t version_ = 0;
  PeerToken token_;
  Birth birth_;
  TaskName task_;
  NativeBootIdentity boot_;
  NativeProcessScope observer_;
};

}  // namespace vorlune::keeper
