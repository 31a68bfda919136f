// The updater's command line from arbitrary bytes, one argument per NUL-separated piece: the
// parse answers with a request or invalidArguments, and the language scan with values or none.
#include <cstdint>
#include <string>
#include <vector>

#include "updater/request.h"

namespace {

constexpr const char* kCurrentDirectory = "/home/member/Downloads";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlune::updater;
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(static_cast<char>(data[i]));
    }
  }
  const auto request = parseArguments(arguments, kCurrentDirectory);
  if (!request && request.error().kind != UpdateErrorKind::invalidArguments) __builtin_trap();
  const auto language = languageOptions(arguments, kCurrentDirectory);
  if (language && (language->stateDirectory.empty() || language->stateDirectory[0] != '/')) __builtin_trap();
  return 0;
}
