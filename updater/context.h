#pragma once
// What the installation works with, gathered so that tests can hand in fakes: the code-signing
// trust, the disk images, the file operations on bundles, the clock of the parent wait, the
// relaunch and the environment.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/codeidentity/code_identity.h"
#include "platform/diskimage/disk_image.h"
#include "platform/files/descriptor_io.h"
#include "platform/process/launcher.h"
#include "platform/queue/clock.h"

namespace vorlune::updater {

// File operations on whole bundles. The real one is the platform's; tests fail or disturb chosen ones.
class BundleDisk {
 public:
  virtual ~BundleDisk() = default;
  virtual bool exists(const std::string& path);  // anything at `path`, a link included
  virtual platform::SystemResult<bool> isSymbolicLink(const std::string& path);
  virtual bool writableFolder(const std::string& path);
  virtual platform::SystemStatus createPrivateFolder(const std::string& path);  // one new folder, 0700
  virtual platform::SystemStatus copyTree(const std::string& from, const std::string& to);
  // In one step where the file system can; where it refuses (NFS, FUSE, FAT answer EINVAL) by
  // plain renames with the same outcome, which only lose the single step.
  virtual platform::SystemStatus exchange(const std::string& a, const std::string& b);
  virtual platform::SystemStatus move(const std::string& from, const std::string& to);
  virtual platform::SystemStatus removeTree(const std::string& path);
};

// The two names swapped by three renames through a third name beside `a`; a failed rename undoes
// the ones before it.
platform::SystemStatus exchangeByRenames(const std::string& a, const std::string& b);
// A plain rename after checking that nothing is at `to`.
platform::SystemStatus moveByRename(const std::string& from, const std::string& to);

struct Context {
  platform::TrustAnchors anchors;
  platform::CodeRequirement requirement;
  platform::DiskImages& images;
  BundleDisk& disk;
  const platform::Clock& clock;
  std::function<void(platform::Duration)> sleep;
  std::string temporaryFolder;  // where mount folders are made
  std::function<std::optional<std::string>(const char*)> environment;
  std::function<platform::SystemStatus(const platform::LaunchSpec&)> launch;  // a detached start
};

// The requirement every installed and new bundle must meet: the product's identifier and team.
platform::CodeRequirement productRequirement(const std::string& team);

}  // namespace vorlune::updater
