#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorlune::platform {

// An application bundle kept in its macOS layout as folders:
//   X.app/Contents/Info.plist, Contents/MacOS/<executable>, Contents/Resources/...
// Info.plist is an XML property list; its top-level string values are read.
class Bundle {
 public:
  // The bundle at `path`; none when Contents/Info.plist is missing or not a property list dictionary.
  static std::optional<Bundle> open(const std::filesystem::path& path);
  // The bundle the running program was started from: /proc/self/exe is <bundle>/Contents/MacOS/<name>.
  static std::optional<Bundle> main();
  // The bundle whose main executable is `executable`.
  static std::optional<Bundle> containing(const std::filesystem::path& executable);

  const std::filesystem::path& path() const { return path_; }
  // Contents/Resources when it is a folder.
  std::optional<std::filesystem::path> resourceDirectory() const;
  std::optional<std::string> infoString(std::string_view key) const;
  std::optional<std::string> identifier() const { return infoString("CFBundleIdentifier"); }

 private:
  std::filesystem::path path_;
  std::map<std::string, std::string, std::less<>> strings_;
};

}  // namespace vorlune::platform
