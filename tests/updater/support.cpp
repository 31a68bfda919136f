/*
 * Builds a scratch machine for the updater's tests in a folder made by mkdtemp, lays out
 * shell-script application bundles that are optionally signed by an external tool, packs them as a
 * tar image and starts the updater with a fixed environment. Machine keeps the state that run()
 * reads: the updater path, the user the machine was handed to, the rename-flag refusal and the
 * mounts to take down. handTo, refuseOneStepRenames and mountOwnFileSystem must therefore be
 * called before run. Runs as another user fork, drop to that user and optionally install a seccomp
 * filter in the child before execve; every other run goes through the platform launcher.
 */
#include "tests/updater/support.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/diskimage/disk_image.h"
#include "platform/files/descriptor_io.h"
#include "platform/process/launcher.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/other_user.h"

namespace vorlune::updater::testing {
namespace {

// The parent folders are created first, the stream is a temporary that is flushed and closed at
// the end of its statement, and the mode is set only afterwards: the content is written before a
// mode such as 0444 applies, and the final mode does not depend on the umask.
void writeFile(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

// The four values are pasted in as given, with no XML escaping, so they must hold no '<' or '&'.
std::string infoPlist(const std::string& identifier, const std::string& executable, const std::string& version,
                      const std::string& build) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key><string>" +
         identifier +
         "</string>\n"
         "<key>CFBundleExecutable</key><string>" +
         executable +
         "</string>\n"
         "<key>CFBundleShortVersionString</key><string>" +
         version +
         "</string>\n"
         "<key>CFBundleVersion</key><string>" +
         build + "</string>\n</dict>\n</plist>\n";
}

// The command runs through the shell. The key and bundle are single-quoted so a path such as
// "Vorlune AI.app" stays one word; identifier, team and main are not quoted and must hold no
// spaces or shell characters. Any non-zero status throws with the whole command.
void sign(const std::string& key, const std::string& identifier, const fs::path& bundle, const std::string& main) {
  const std::string command = std::string(CODESIGN_TOOL) + " sign --key '" + key + "' --identifier " + identifier +
                              " --team " + TEST_TEAM + " --bundle '" + bundle.string() + "' --main " + main;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("signing failed: " + command);
}

}  // namespace

// Delegates with the work folder that the build configures.
Machine::Machine() : Machine(TEST_WORK_DIR) {}

// updater_ starts as the build's updater; handTo swaps in a copy inside the machine.
Machine::Machine(const fs::path& base) : updater_(UPDATER_UNDER_TEST) {
  fs::create_directories(base);
  // mkdtemp replaces the six X's in place in the string's buffer, so each machine under the same
  // base gets a distinct folder.
  std::string pattern = (base / "machine-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  fs::create_directories(home());
  fs::create_directories(updates());
  // state and updates are closed to everyone but their owner; handTo later makes the test user
  // that owner.
  fs::permissions(state(), fs::perms(0700));
  fs::permissions(updates(), fs::perms(0700));
  fs::create_directories(applications());
  // The localization bundle lives in updates because arguments() passes that path, and
  // expectNothingLeft expects to find it there after every run.
  fs::copy(LANGUAGE_BUNDLE, updates() / "VorluneUpdaterLocalization.bundle", fs::copy_options::recursive);
}

Machine::~Machine() {
  // Mounts come down in reverse order, so a mount made inside an earlier one goes first;
  // MNT_DETACH detaches even a busy mount, and failures are ignored.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(root_, ignored);
}

void Machine::handTo(uid_t user) {
  // Once user_ is set, run() goes through runAs instead of the launcher.
  user_ = user;
  // copy_file gives the copy the executable's mode.
  updater_ = root_ / "VorluneUpdater";
  // copy_file fails if the file already exists, so handTo can be called only once per machine.
  fs::copy_file(UPDATER_UNDER_TEST, updater_);
  // lchown changes links themselves rather than their targets. The folders that replaceWithLink
  // moves lie under root_, so the walk still reaches them by their own paths, because it does not
  // follow directory links.
  if (::lchown(root_.c_str(), user, user) != 0) throw std::runtime_error("chown " + root_.string());
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (::lchown(entry.path().c_str(), user, user) != 0) throw std::runtime_error("chown " + entry.path().string());
  }
}

void Machine::mountOwnFileSystem(const fs::path& path) {
  // The source name is only a label. mode=0755 lets the test user reach the mount point once
  // handTo has chowned it. Without a private mount namespace this mount would be visible on the
  // host.
  if (::mount("vorlune-updater-test", path.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    throw std::runtime_error("mount of a tmpfs on " + path.string());
  }
  mounts_.push_back(path);
}

// The main executable is a script: it records the Info.plist of the bundle it was started from, and
// the signature appended after "exit" is never read by the shell.
void Machine::makeBundle(const fs::path& path, const BundleSpec& spec) const {
  // Whatever was at path is removed, so a rebuilt bundle keeps no stale files.
  fs::remove_all(path);
  const fs::path helper = path / "Contents/Helpers/VorluneDeviceSigner.app";
  writeFile(path / "Contents/Info.plist", infoPlist(spec.identifier, "VorluneLocal", spec.version, spec.build));
  // $HOME is the machine's home set by run(), so the marker lands at marker(), where awaitMarker
  // looks for it.
  writeFile(path / "Contents/MacOS/VorluneLocal",
            "#!/bin/sh\ncat \"$(dirname \"$0\")/../Info.plist\" > \"$HOME/relaunched\"\nexit 0\n", fs::perms(0755));
  // resourceText makes an old and a new bundle differ in content, which tree snapshots can tell
  // apart.
  writeFile(path / "Contents/Resources/en.lproj/Localizable.strings", "\"k\" = \"" + spec.resourceText + "\";\n");
  writeFile(helper / "Contents/Info.plist",
            infoPlist("app.vorlune.local.device-signer", "VorluneDeviceSigner", spec.version, spec.build));
  writeFile(helper / "Contents/MacOS/VorluneDeviceSigner", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  if (spec.lockedFolder) {
    // The file is written before its folder becomes 0555, since after that an owner who is not
    // root could add nothing to it.
    writeFile(path / "Contents/Resources/locked/kept.txt", "kept\n", fs::perms(0444));
    fs::permissions(path / "Contents/Resources/locked", fs::perms(0555));
  }
  if (spec.closedToOthers) {
    fs::permissions(path / "Contents/Resources/en.lproj", fs::perms(0700));
    fs::permissions(path / "Contents/Resources/en.lproj/Localizable.strings", fs::perms(0600));
  }
  if (!spec.sign) return;
  const std::string keys = TEST_KEYS_DIR;
  // The helper is signed before the outer bundle, so the outer signing sees the helper already
  // signed; only the helper's key changes when helperSignedByStranger is set.
  sign(keys + (spec.helperSignedByStranger ? "/untrusted.key" : "/team.key"), "app.vorlune.local.device-signer", helper,
       "Contents/MacOS/VorluneDeviceSigner");
  sign(keys + "/team.key", spec.identifier, path, "Contents/MacOS/VorluneLocal");
}

void Machine::packImage(const fs::path& source) const {
  // An earlier image is removed first, and a failed pack throws.
  fs::remove(image());
  if (!platform::TarDiskImages().pack(source.string(), image().string())) throw std::runtime_error("pack");
}

std::vector<std::string> Machine::arguments(pid_t pid, const std::string& version, const std::string& build) const {
  // Eight flags, each followed by its value, make the sixteen strings; pid is written in decimal.
  return {"--parent-pid",
          std::to_string(pid),
          "--dmg",
          image().string(),
          "--target",
          target().string(),
          "--version",
          version,
          "--build",
          build,
          "--status",
          statusFile().string(),
          "--state-directory",
          state().string(),
          "--localization-bundle",
          (updates() / "VorluneUpdaterLocalization.bundle").string()};
}

RunResult Machine::run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra,
                       std::optional<int> fileSizeLimitBlocks) const {
  // The environment is exactly these three variables plus extra, which is appended after them;
  // nothing is inherited from the test process.
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + home().string(),
                                          "VORLUNE_UPDATER_TEST_HOME=" + home().string()};
  environment.insert(environment.end(), extra.begin(), extra.end());
  // user_ and refuseRenameFlags_ are read here, so handTo and refuseOneStepRenames take effect on
  // the next run.
  return runUpdater(updater_, arguments, environment, user_, refuseRenameFlags_, fileSizeLimitBlocks);
}

namespace {

#if defined(__x86_64__)
// Only these two architectures define kAuditArch, so the filter builds only for them.
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// renameat2 with any flag fails with EINVAL, as on a file system that has neither exchange nor
// no-replace; every other call is left alone.
bool refuseRenameFlags() {
  // Walk: load arch and allow the call if it is not kAuditArch; load the syscall number and jump
  // three steps to allow if it is not renameat2; load the flags argument and allow it if it is
  // zero; otherwise return EINVAL. For example, renameat2 with flags 0 is allowed, while renameat2
  // with RENAME_EXCHANGE (2) gets EINVAL. The 32-bit load reads the first half of the 64-bit
  // argument, which is the low half on both little-endian targets.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The process is no longer root after becomeUser, so no_new_privs must be set before the kernel
  // accepts a filter. The filter survives execve, so the updater inherits it.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The child's side of a run as another user.
[[noreturn]] void execAs(uid_t user, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         int errorFd, bool refuseFlags) {
  // stdin and stdout go to /dev/null and stderr goes to the pipe. dup2 clears close-on-exec on fd
  // 2, while the pipe's own descriptors close at exec. Setup failures exit with 126, a failed
  // execve with 127, and _exit skips the parent's copied atexit handlers and stdio buffers.
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(errorFd, 2) < 0) ::_exit(126);
  if (!vorlune::testing::becomeUser(user)) ::_exit(126);
  // The filter is installed after the change of identity and last before exec.
  if (refuseFlags && !refuseRenameFlags()) ::_exit(126);
  // execve does not search PATH, so argv[0] must be a path. The pointers stay valid because argv
  // and env outlive the call.
  std::vector<char*> args;
  std::vector<char*> vars;
  for (const auto& each : argv) args.push_back(const_cast<char*>(each.c_str()));
  for (const auto& each : env) vars.push_back(const_cast<char*>(each.c_str()));
  args.push_back(nullptr);
  vars.push_back(nullptr);
  ::execve(args[0], args.data(), vars.data());
  ::_exit(127);
}

RunResult runAs(uid_t user, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                bool refuseFlags) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) execAs(user, argv, env, pipeFds[1], refuseFlags);
  ::close(pipeFds[1]);
  RunResult result;
  result.standardError = platform::readToEnd(pipeFds[0], 1 << 20).value();
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A death by signal is reported as 128 plus the signal number, as a shell does; SIGKILL gives
  // 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

RunResult runUpdater(const fs::path& updater, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment, std::optional<uid_t> user, bool refuseRenameFlags,
                     std::optional<int> fileSizeLimitBlocks) {
  platform::LaunchSpec spec;
  spec.program = updater;
  // argv[0] is the program path.
  spec.arguments = {spec.program};
  spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
  if (fileSizeLimitBlocks) {
    // With a limit, /bin/sh runs whatever under_file_size_limit returns, and that list replaces
    // the updater's own argument list.
    spec.program = "/bin/sh";
    spec.arguments = {spec.program};
    const auto shell = vorlune::testing::under_file_size_limit(*fileSizeLimitBlocks, "", updater, arguments);
    spec.arguments.insert(spec.arguments.end(), shell.begin(), shell.end());
  }
  spec.environment = environment;
  // runAs receives the already built list, so the shell wrapper applies to runs as another user
  // too.
  if (user) return runAs(*user, spec.arguments, spec.environment, refuseRenameFlags);
  // Only stderr is piped, and it is read to its end before the wait.
  spec.streams = {platform::StreamSetup::null(), platform::StreamSetup::null(), platform::StreamSetup::pipe()};
  auto child = platform::posixLauncher().launch(spec);
  if (!child) throw std::runtime_error("launch of the updater");
  RunResult result;
  result.standardError = platform::readToEnd((*child)->error().get(), 1 << 20).value();
  result.exitCode = (*child)->wait()->shellCode();
  return result;
}

std::optional<std::string> Machine::awaitMarker(std::chrono::milliseconds limit) const {
  // Polls every 50 ms until the limit: with the default of 120 seconds that is about 2400 tries. A
  // missing file reads as empty text. Text counts only once it holds "</plist>", so a file still
  // being written by the script's cat is not returned half done.
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    std::ifstream in(marker());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find("</plist>") != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

platform::TrustAnchors testAnchors() {
  // Only the first whitespace-separated token of team.pub is used; the anchor text is the team,
  // "=" and that token.
  std::ifstream in(std::string(TEST_KEYS_DIR) + "/team.pub");
  std::string key;
  in >> key;
  return *platform::TrustAnchors::parse(std::string(TEST_TEAM) + "=" + key);
}

bool enterPrivateMounts() {
  // unshare gives this process its own mount namespace, and marking every mount private
  // recursively keeps the tmpfs mounts made later from spreading back to the host; both steps must
  // succeed.
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

pid_t exitedPid() {
  // The child exits at once and waitpid reaps it, so the returned pid names no running process.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace vorlune::updater::testing
