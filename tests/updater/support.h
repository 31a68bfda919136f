#pragma once
// One fixture for the updater's tests: a scratch machine (home, state directory with its "updates"
// folder, an Applications folder), signed application bundles made at test time, tar images, and
// the updater started as a program with the sixteen arguments.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/codeidentity/code_identity.h"

namespace vorlune::updater::testing {

namespace fs = std::filesystem;

struct BundleSpec {
  std::string identifier = "app.vorlune.local";
  std::string version = "1.1.0";
  std::string build = "42";
  bool sign = true;
  bool helperSignedByStranger = false;  // nested helper signed with a key nobody trusts
  std::string resourceText = "new";
  bool lockedFolder = false;    // Contents/Resources/locked, mode 0555, with a file inside
  bool closedToOthers = false;  // the resources readable by their owner only (0700 folder, 0600 file)
};

struct RunResult {
  int exitCode = -1;
  std::string standardError;
};

class Machine {
 public:
  // A machine below the test work folder, or below `base` (which the test user can reach).
  Machine();
  explicit Machine(const fs::path& base);
  ~Machine();

  fs::path root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path state() const { return root_ / "state"; }
  fs::path updates() const { return state() / "updates"; }
  fs::path applications() const { return root_ / "Applications"; }
  fs::path target() const { return applications() / "Vorlune AI.app"; }
  fs::path image() const { return updates() / "Vorlune-AI-1.1.0-arm64.dmg"; }
  fs::path statusFile() const { return updates() / "update-status.json"; }
  fs::path marker() const { return home() / "relaunched"; }
  fs::path temporary() const { return home() / ".cache/vorlune/tmp"; }

  // A signed (or not) bundle laid out at `path`.
  void makeBundle(const fs::path& path, const BundleSpec& spec) const;
  // `source` packed as the staged image.
  void packImage(const fs::path& source) const;
  // The sixteen arguments, in the application's order, with `pid` as the parent.
  std::vector<std::string> arguments(pid_t pid, const std::string& version = "1.1.0",
                                     const std::string& build = "42") const;
  // Runs the updater under test with PATH, HOME, the test home and `extra` variables; with
  // `fileSizeLimitBlocks`, under that file-size limit (ulimit -f).
  RunResult run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {},
                std::optional<int> fileSizeLimitBlocks = std::nullopt) const;
  // From here on the machine belongs to `user` (group the same number), and the updater runs as
  // that user: the suite runs as root, who ignores permission bits. It runs a copy inside the
  // machine, since the build tree may lie where that user cannot reach (a clone in root's home).
  void handTo(uid_t user);
  // A fresh tmpfs on the existing empty folder `path` (in a mount namespace the test made), taken
  // down again before the machine is removed.
  void mountOwnFileSystem(const fs::path& path);
  // The updater then runs as on a file system without renameat2's exchange and no-replace (NFS,
  // FUSE, FAT): the system answers EINVAL to any rename with flags. Only with handTo.
  void refuseOneStepRenames() { refuseRenameFlags_ = true; }
  // The relaunch marker's text (the relaunched bundle's Info.plist), waiting up to `limit` for it
  // (long where it must come, short where it must not).
  std::optional<std::string> awaitMarker(std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

 private:
  fs::path root_;
  fs::path updater_;
  std::optional<uid_t> user_;
  bool refuseRenameFlags_ = false;
  std::vector<fs::path> mounts_;
};

platform::TrustAnchors testAnchors();
// A process id that names no running process (a child that has exited and been reaped).
pid_t exitedPid();
// Runs `updater` as `user` (when set) with exactly `environment`.
RunResult runUpdater(const fs::path& updater, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment, std::optional<uid_t> user,
                     bool refuseRenameFlags = false, std::optional<int> fileSizeLimitBlocks = std::nullopt);
// A mount namespace of this process's own whose mounts do not reach the host; false when the
// system refuses one.
bool enterPrivateMounts();

}  // namespace vorlune::updater::testing
