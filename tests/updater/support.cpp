#include "tests/updater/support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/diskimage/disk_image.h"
#include "platform/files/descriptor_io.h"
#include "platform/process/launcher.h"

namespace vorlune::updater::testing {
namespace {

void writeFile(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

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

void sign(const std::string& key, const std::string& identifier, const fs::path& bundle, const std::string& main) {
  const std::string command = std::string(CODESIGN_TOOL) + " sign --key '" + key + "' --identifier " + identifier +
                              " --team " + TEST_TEAM + " --bundle '" + bundle.string() + "' --main " + main;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("signing failed: " + command);
}

}  // namespace

Machine::Machine() {
  fs::create_directories(TEST_WORK_DIR);
  std::string pattern = std::string(TEST_WORK_DIR) + "/machine-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  fs::create_directories(home());
  fs::create_directories(updates());
  fs::permissions(state(), fs::perms(0700));
  fs::permissions(updates(), fs::perms(0700));
  fs::create_directories(applications());
  fs::copy(LANGUAGE_BUNDLE, updates() / "VorluneUpdaterLocalization.bundle", fs::copy_options::recursive);
}

Machine::~Machine() { fs::remove_all(root_); }

// The main executable is a script: it records the Info.plist of the bundle it was started from, and
// the signature appended after "exit" is never read by the shell.
void Machine::makeBundle(const fs::path& path, const BundleSpec& spec) const {
  fs::remove_all(path);
  const fs::path helper = path / "Contents/Helpers/VorluneDeviceSigner.app";
  writeFile(path / "Contents/Info.plist", infoPlist(spec.identifier, "VorluneLocal", spec.version, spec.build));
  writeFile(path / "Contents/MacOS/VorluneLocal",
            "#!/bin/sh\ncat \"$(dirname \"$0\")/../Info.plist\" > \"$HOME/relaunched\"\nexit 0\n", fs::perms(0755));
  writeFile(path / "Contents/Resources/en.lproj/Localizable.strings", "\"k\" = \"" + spec.resourceText + "\";\n");
  writeFile(helper / "Contents/Info.plist",
            infoPlist("app.vorlune.local.device-signer", "VorluneDeviceSigner", spec.version, spec.build));
  writeFile(helper / "Contents/MacOS/VorluneDeviceSigner", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  if (!spec.sign) return;
  const std::string keys = TEST_KEYS_DIR;
  sign(keys + (spec.helperSignedByStranger ? "/untrusted.key" : "/team.key"), "app.vorlune.local.device-signer", helper,
       "Contents/MacOS/VorluneDeviceSigner");
  sign(keys + "/team.key", spec.identifier, path, "Contents/MacOS/VorluneLocal");
}

void Machine::packImage(const fs::path& source) const {
  fs::remove(image());
  if (!platform::TarDiskImages().pack(source.string(), image().string())) throw std::runtime_error("pack");
}

std::vector<std::string> Machine::arguments(pid_t pid, const std::string& version, const std::string& build) const {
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

RunResult Machine::run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra) const {
  platform::LaunchSpec spec;
  spec.program = UPDATER_UNDER_TEST;
  spec.arguments = {spec.program};
  spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
  spec.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + home().string(),
                      "VORLUNE_UPDATER_TEST_HOME=" + home().string()};
  spec.environment.insert(spec.environment.end(), extra.begin(), extra.end());
  spec.streams = {platform::StreamSetup::null(), platform::StreamSetup::null(), platform::StreamSetup::pipe()};
  auto child = platform::posixLauncher().launch(spec);
  if (!child) throw std::runtime_error("launch of the updater");
  RunResult result;
  result.standardError = platform::readToEnd((*child)->error().get(), 1 << 20).value();
  result.exitCode = (*child)->wait()->shellCode();
  return result;
}

std::optional<std::string> Machine::awaitMarker(std::chrono::milliseconds limit) const {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    std::ifstream in(marker());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find("</plist>") != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

platform::TrustAnchors testAnchors() {
  std::ifstream in(std::string(TEST_KEYS_DIR) + "/team.pub");
  std::string key;
  in >> key;
  return *platform::TrustAnchors::parse(std::string(TEST_TEAM) + "=" + key);
}

pid_t exitedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace vorlune::updater::testing
