#pragma once
// Running the signer under test parents, and making the signed copies they need.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/launcher.h"

namespace signer_test {

namespace fs = std::filesystem;

inline const std::string kRejection = "device signer rejected request\n";

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A started process whose standard output and error go to files.
struct Started {
  std::shared_ptr<vorlune::platform::Child> child;  // waited for through its pidfd
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

// Starts argv[0] with `environment` (NAME=value entries); standard input is `input`, or /dev/null.
Started start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
              const fs::path& scratch, const fs::path& input = {});
Outcome finish(const Started& started);
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const fs::path& scratch);

// A fresh folder under the build tree (private to the user, so the signer's path walk accepts it).
fs::path freshFolder(const std::string& name);
// Removed when the test program ends.
void removeAtEnd(const fs::path& folder);

// vorlune-codesign sign, writing a signed copy of `input` at `output` (mode 0755).
void signCopy(const fs::path& input, const fs::path& output, const std::string& identifier, const std::string& team,
              const std::string& keyName);
void plainCopy(const fs::path& input, const fs::path& output);

int countItems(const fs::path& keychain);

// ECDSA P-256 / SHA-256 check of a raw r||s signature against a 65-byte public point.
bool verifyP256(const std::vector<std::uint8_t>& point, const std::string& message,
                const std::vector<std::uint8_t>& raw);

}  // namespace signer_test
