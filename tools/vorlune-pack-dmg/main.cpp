// vorlune-pack-dmg: packs a signed application bundle into the tar-based disk image that the
// updater attaches.
//
//   vorlune-pack-dmg --output IMAGE.dmg BUNDLE.app
//
// The bundle must already be signed (vorlune-codesign sign --bundle ...); its main executable's
// signature is shown so that an unsigned bundle is not packed by mistake.
// Exit status: 0 success, 1 the bundle is unsigned or packing failed, 2 bad command line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/bundle/bundle.h"
#include "platform/codeidentity/code_identity.h"
#include "platform/diskimage/disk_image.h"

namespace {

int usage() {
  std::fputs("usage: vorlune-pack-dmg --output IMAGE.dmg BUNDLE.app\n", stderr);
  return 2;
}

bool mainExecutableIsSigned(const std::string& bundlePath) {
  const auto bundle = vorlune::platform::Bundle::open(bundlePath);
  const auto executable = bundle ? bundle->infoString("CFBundleExecutable") : std::nullopt;
  if (!executable) return false;
  const int fd = ::open((bundlePath + "/Contents/MacOS/" + *executable).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  vorlune::platform::CodeIdentityError error{};
  const bool signedFile = vorlune::platform::readSignature(fd, &error).has_value();
  ::close(fd);
  return signedFile;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "--output") != 0) return usage();
  const std::string image = argv[2];
  const std::string bundle = argv[3];
  if (!mainExecutableIsSigned(bundle)) {
    std::fprintf(stderr, "vorlune-pack-dmg: %s is not a signed application bundle\n", bundle.c_str());
    return 1;
  }
  vorlune::platform::TarDiskImages images;
  if (auto packed = images.pack(bundle, image); !packed) {
    std::fprintf(stderr, "vorlune-pack-dmg: %s: %s\n", packed.error().operation.c_str(),
                 std::strerror(packed.error().code));
    return 1;
  }
  return 0;
}
