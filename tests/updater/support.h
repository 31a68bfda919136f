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
};

struct RunResult {
  int exitCode = -1;
  std::string standardError;
};

class Machine {
 public:
  Machine();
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
  // Runs the updater under test with PATH, HOME, the test home and `extra` variables.
  RunResult run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {}) const;
  // The relaunch marker's text (the relaunched bundle's Info.plist), waiting up to `limit` for it
  // (long where it must come, short where it must not).
  std::optional<std::string> awaitMarker(std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

 private:
  fs::path root_;
};

platform::TrustAnchors testAnchors();
// A process id that names no running process (a child that has exited and been reaped).
pid_t exitedPid();

}  // namespace vorlune::updater::testing
