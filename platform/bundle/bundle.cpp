/*
 * Reads an application bundle's Info.plist with libplist and keeps its top-level string entries
 * for lookup by key. open parses the file and collects the strings. containing derives the bundle
 * folder from an executable's path, and main does the same for the running program through
 * /proc/self/exe.
 */
#include "platform/bundle/bundle.h"

#include <plist/plist.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

namespace vorlune::platform {
namespace {

constexpr std::uintmax_t kMaxInfoBytes = 1 << 20;

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};

std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error) || std::filesystem::file_size(file, error) > kMaxInfoBytes) {
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::optional<Bundle> Bundle::open(const std::filesystem::path& path) {
  auto text = readSmallFile(path / "Contents" / "Info.plist");
  if (!text || text->empty()) return std::nullopt;
  plist_t parsed = nullptr;
  // A failed parse leaves parsed null, which the check below turns into none; the unique_ptr frees
  // the tree on every return path.
  plist_from_xml(text->data(), static_cast<uint32_t>(text->size()), &parsed);
  std::unique_ptr<void, PlistFree> root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  Bundle bundle;
  bundle.path_ = path;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(root.get(), &iterator);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root.get(), iterator, &key, &value);
    // The iterator yields a null key once the dictionary is exhausted.
    if (key == nullptr) break;
    // Values that are not strings, such as numbers, arrays or nested dictionaries, are skipped.
    if (plist_get_node_type(value) == PLIST_STRING) {
      char* string = nullptr;
      plist_get_string_val(value, &string);
      // emplace keeps the first value if a key repeats; the copied key and string are freed on
      // each round.
      if (string != nullptr) bundle.strings_.emplace(key, string);
      free(string);
    }
    free(key);
  }
  free(iterator);
  return bundle;
}

std::optional<Bundle> Bundle::containing(const std::filesystem::path& executable) {
  std::filesystem::path macos = executable.parent_path();
  // Example: "/opt/X.app/Contents/MacOS/x" gives the bundle "/opt/X.app"; any other layout gives
  // none.
  if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") return std::nullopt;
  return open(macos.parent_path().parent_path());
}

std::optional<Bundle> Bundle::main() {
  std::error_code error;
  // read_symlink yields the path of the running executable; any failure gives none.
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return containing(executable);
}

std::optional<std::filesystem::path> Bundle::resourceDirectory() const {
  std::filesystem::path resources = path_ / "Contents" / "Resources";
  std::error_code error;
  if (!std::filesystem::is_directory(resources, error)) return std::nullopt;
  return resources;
}

std::optional<std::string> Bundle::infoString(std::string_view key) const {
  auto found = strings_.find(key);
  if (found == strings_.end()) return std::nullopt;
  return found->second;
}

}  // namespace vorlune::platform
