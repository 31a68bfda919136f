/*
 * Captures the kernel's identity facts for the peer of a connection, then reads them again later
 * to tell whether that peer is still the same process. capture gathers the audit token, unique
 * identifiers, birth record, a task name, the boot identity and the observer's scope, and
 * revalidates once before returning. observe reads the same facts again through a memoizing
 * ObservationKernel and records both sets with a Validation verdict, which
 * MacPolicyProvenance::write_json serializes. Failed reads map to Unavailable, and disagreeing
 * values map to Changed.
 */
#include "keeper/policy_peer.h"

#include <unistd.h>

#include "keeper/kernel_listing.h"

namespace vorlune::keeper {

namespace {

constexpr std::string_view kMemberRole = "root_observes_member";
constexpr Validation kUnavailable = code(InfrastructureScopeError::Unavailable);
constexpr Validation kChanged = code(InfrastructureScopeError::Changed);

void write_birth(JsonLine& out, const Birth& b) {
  out.open_object();
  out.key("pid").number(b.pid).key("parent").number(b.parent);
  out.key("uid").number(b.uid).key("ruid").number(b.ruid).key("svuid").number(b.svuid);
  out.key("seconds").number(b.seconds).key("microseconds").number(b.microseconds);
  out.key("unique").number(b.unique).key("version").signed_number(b.version);
  out.close_object();
}

void write_token(JsonLine& out, const PeerToken& token) {
  out.open_array();
  for (auto word : token.words) out.number(word);
  out.close_array();
}

void write_unique(JsonLine& out, const UniqueInfo& info) {
  out.open_object().key("uuid").open_array();
  for (auto byte : info.uuid) out.number(byte);
  out.close_array();
  out.key("unique").number(info.unique).key("parent_unique").number(info.parentUnique);
  out.key("version").signed_number(info.version);
  out.key("original_parent_version").signed_number(info.originalParentVersion);
  out.key("reserved").open_array().number(info.reserved[0]).number(info.reserved[1]).close_array();
  out.close_object();
}

template <typename T, typename Write>
void write_optional(JsonLine& out, const std::optional<T>& value, Write write) {
  if (value) {
    write(out, *value);
  } else {
    out.null();
  }
}

// One observation of the member reads each of its kernel listings once: the identifiers and the
// start of a process, asked for again by a later check of the same observation, are answered
// from the first reading, and the kernel reads each process's record once. A memo lives for one
// observation only.
class ObservationKernel final : public PeerKernel {
 public:
  // The constructor and destructor bracket the wrapped kernel's observation with beginObservation
  // and endObservation, so the bracket closes on every return path of observe.
  explicit ObservationKernel(PeerKernel& kernel) : kernel_(kernel) { kernel_.beginObservation(); }
  ~ObservationKernel() override { kernel_.endObservation(); }
  ObservationKernel(const ObservationKernel&) = delete;
  ObservationKernel& operator=(const ObservationKernel&) = delete;

  Result<PeerToken, SystemError> peerToken(int connection) override { return kernel_.peerToken(connection); }
  Result<UniqueInfo, SystemError> uniqueIdentifiers(pid_t pid) override {
    // Memoizes one entry keyed by pid: a request for another pid replaces it, and a failed result
    // is kept just like a success. Inside observe, the three uniqueIdentifiers requests for pid_
    // (one direct, two inside birth) all return the first reading.
    if (!unique_ || unique_->first != pid) unique_.emplace(pid, kernel_.uniqueIdentifiers(pid));
    return unique_->second;
  }
  Result<platform::sockets::ProcessStart, SystemError> processStart(pid_t pid) override {
    if (!start_ || start_->first != pid) start_.emplace(pid, kernel_.processStart(pid));
    return start_->second;
  }
  Result<int, SystemError> openTask(pid_t pid) override { return kernel_.openTask(pid); }
  Result<platform::sockets::TaskRights, SystemError> taskRights(int task) override { return kernel_.taskRights(task); }
  Result<pid_t, SystemError> taskPid(int task) override { return kernel_.taskPid(task); }
  void releaseTask(int task) override { kernel_.releaseTask(task); }

 private:
  PeerKernel& kernel_;
  std::optional<std::pair<pid_t, Result<UniqueInfo, SystemError>>> unique_;
  std::optional<std::pair<pid_t, Result<platform::sockets::ProcessStart, SystemError>>> start_;
};

// Drops the SystemError, so callers learn only that the read failed.
std::optional<UniqueInfo> unique_info(PeerKernel& kernel, pid_t pid) {
  auto info = kernel.uniqueIdentifiers(pid);
  if (!info) return std::nullopt;
  return *info;
}

}  // namespace

// Reads the unique identifiers before and after the process start and requires the two readings to
// agree on unique and version. A zero unique, a mismatched pid or an out-of-range start returns
// Changed, and a failed read returns Unavailable. Example: microseconds of 1000000 gives Changed.
Result<Birth, Validation> birth(PeerKernel& kernel, pid_t pid) {
  auto first = unique_info(kernel, pid);
  if (!first) return kUnavailable;
  if (first->unique == 0) return kChanged;
  auto start = kernel.processStart(pid);
  if (!start) return kUnavailable;
  auto second = unique_info(kernel, pid);
  if (!second) return kUnavailable;
  if (second->unique == 0 || second->unique != first->unique || second->version != first->version || pid < 0 ||
      start->pid != pid || start->seconds == 0 || start->microseconds > 999999) {
    return kChanged;
  }
  // pid was checked as non-negative above, so the cast to uint32_t keeps its value.
  return Birth{static_cast<std::uint32_t>(pid),
               static_cast<std::uint32_t>(start->parent),
               start->uid,
               start->ruid,
               start->svuid,
               start->seconds,
               start->microseconds,
               first->unique,
               first->version};
}

Result<TaskName, Validation> TaskName::acquire(PeerKernel& kernel, pid_t pid) {
  if (pid < 0) return kUnavailable;
  auto port = kernel.openTask(pid);
  if (!port) return kUnavailable;
  // The TaskName is built before the rights check so that an early return destroys it, and its
  // destructor releases the port.
  TaskName task(&kernel, *port, ::getpid());
  auto rights = kernel.taskRights(*port);
  if (!rights) return kUnavailable;
  if (!rights->send || rights->dead) return kChanged;
  return task;
}

// Nulling the source's kernel leaves one owner to release the port; a moved-from TaskName releases
// nothing, and its check reports Changed.
TaskName::TaskName(TaskName&& other) noexcept : kernel_(other.kernel_), port_(other.port_), acquirer_(other.acquirer_) {
  other.kernel_ = nullptr;
}

TaskName::~TaskName() {
  // A forked child holds a copy of the handle that is not its own to release.
  if (kernel_ != nullptr && ::getpid() == acquirer_) kernel_->releaseTask(port_);
}

Validation TaskName::check(pid_t pid) const {
  // A moved-from handle, or one held by a process other than the acquirer, fails as Changed before
  // any kernel call.
  if (kernel_ == nullptr || acquirer_ != ::getpid()) return kChanged;
  auto rights = kernel_->taskRights(port_);
  if (!rights) return kUnavailable;
  if (!rights->send || rights->dead) return kChanged;
  auto named = kernel_->taskPid(port_);
  // The task must still carry a send right, must not be dead, and must name the expected pid.
  if (!named || *named < 0 || *named != pid) return kChanged;
  return kUnchanged;
}

// The first failed check decides the result. The token's pid must be at least 1. The token's pid
// version must match the unique identifiers. euid must equal ruid and must not be 0. The birth's
// three uids, unique and version must also match.
Result<MacPolicyKernelPeer, Validation> MacPolicyKernelPeer::capture(PeerKernel& kernel, int connection) {
  auto token = kernel.peerToken(connection);
  if (!token) return kUnavailable;
  const pid_t pid = token->pid();
  if (pid < 1) return kChanged;
  auto info = unique_info(kernel, pid);
  if (!info) return kUnavailable;
  if (info->unique == 0) return kChanged;
  if (token->effectiveUid() != token->realUid() || info->version != token->pidVersion()) return kChanged;
  VORLUNE_ASSIGN_OR_RETURN(const Birth born, birth(kernel, pid));
  const uid_t euid = token->effectiveUid();
  if (euid == 0) return kChanged;
  if (born.uid != euid || born.ruid != euid || born.svuid != euid || born.version != info->version ||
      born.unique != info->unique) {
    return kChanged;
  }
  // The task name is acquired only after every identity check, and the kernel listing is read
  // after that; a missing boot identity or observer scope gives Unavailable.
  VORLUNE_ASSIGN_OR_RETURN(TaskName task, TaskName::acquire(kernel, pid));
  KernelListing listing;
  const auto& boot = listing.boot_identity();
  const auto& observer = listing.process_scope();
  if (!boot || !observer.scope) return kUnavailable;
  MacPolicyKernelPeer peer(kernel, std::move(task));
  peer.pid_ = pid;
  peer.unique_ = info->unique;
  peer.version_ = info->version;
  peer.token_ = *token;
  peer.birth_ = born;
  peer.boot_ = *boot;
  peer.observer_ = *observer.scope;
  // The peer is returned only when an immediate revalidate reports kUnchanged; any other verdict
  // is returned instead.
  const Validation result = peer.revalidate(connection);
  if (result != kUnchanged) return result;
  return peer;
}

MacPolicyProvenance MacPolicyKernelPeer::observe(int connection) const {
  // A fresh KernelListing means the boot identity and observer scope come from one new reading.
  KernelListing listing;
  return observe(connection, listing);
}

MacPolicyProvenance MacPolicyKernelPeer::observe(int connection, KernelListing& listing) const {
  // Every kernel read below goes through the memo, which lives until observe returns.
  ObservationKernel kernel(*kernel_);
  MacPolicyProvenance p;
  p.original_pid = pid_;
  p.original_unique = unique_;
  p.original_version = version_;
  p.original_audit_token = token_;
  p.original_member_birth = birth_;
  p.original_local_task_name = {static_cast<std::uint32_t>(task_.acquirer()), task_.port()};
  p.original_boot_sha256 = boot_;
  p.original_observer = observer_;

  auto info = unique_info(kernel, pid_);
  // A zero unique is recorded as absent, the same as a failed read.
  p.observed_unique = info && info->unique != 0 ? info : std::nullopt;
  p.observed_boot_sha256 = listing.boot_identity();
  p.observed_observer = listing.process_scope().scope;
  if (auto token = kernel.peerToken(connection)) p.observed_audit_token = *token;
  auto born = birth(kernel, pid_);
  if (born) p.observed_member_birth = *born;
  // Computed before the verdict, which uses it as its final step.
  p.task_check = task_.check(birth_.pid);

  // The first failing check decides, so the order of checks sets the priority between Unavailable
  // and Changed. Example: a changed boot identity returns Changed even when the audit token could
  // not be read. task_check shows through only when every other fact matched.
  p.validation = [&]() -> Validation {
    if (!info) return kUnavailable;
    if (info->unique == 0) return kChanged;
    if (!p.observed_boot_sha256 || *p.observed_boot_sha256 != boot_) return kChanged;
    if (!p.observed_observer) return kUnavailable;
    if (!(*p.observed_observer == observer_)) return kChanged;
    if (!p.observed_audit_token) return kUnavailable;
    if (!(*p.observed_audit_token == token_) || info->unique != unique_ || info->version != version_) return kChanged;
    // birth's own verdict is passed through as it is.
    if (!born) return born.error();
    if (!(*born == birth_)) return kChanged;
    return p.task_check;
  }();
  return p;
}

// Writes the captured facts beside the observed ones; each observed fact that could not be read is
// written as null.
void MacPolicyProvenance::write_json(JsonLine& out) const {
  out.open_object();
  out.key("role").text(kMemberRole);
  out.key("original_pid").signed_number(original_pid);
  out.key("original_unique").number(original_unique);
  out.key("original_version").signed_number(original_version);
  out.key("original_audit_token");
  write_token(out, original_audit_token);
  out.key("original_audit_uid").number(original_audit_token.effectiveUid());
  out.key("original_audit_ruid").number(original_audit_token.realUid());
  out.key("original_member_birth");
  write_birth(out, original_member_birth);
  out.key("original_local_task_name").open_array();
  out.number(original_local_task_name[0]).number(original_local_task_name[1]).close_array();
  out.key("original_boot_sha256").text(original_boot_sha256);
  out.key("original_observer");
  original_observer.write_json(out);
  out.key("observed_boot_sha256").optional_text(observed_boot_sha256);
  out.key("observed_observer");
  write_optional(out, observed_observer, [](JsonLine& o, const NativeProcessScope& s) { s.write_json(o); });
  out.key("observed_audit_token");
  write_optional(out, observed_audit_token, write_token);
  out.key("observed_unique");
  write_optional(out, observed_unique, write_unique);
  out.key("observed_member_birth");
  write_optional(out, observed_member_birth, write_birth);
  out.key("task_check").text(validation_word(task_check));
  out.key("validation").text(validation_word(validation));
  out.close_object();
}

}  // namespace vorlune::keeper
