// The device signer's command line and standard input from arbitrary bytes: section one holds the
// arguments after the program's name (NUL-separated), section two the standard input. Routed as
// the signer routes them: broker commands run against an in-memory keychain holding the
// installation key (on the first choice bit after an identity command has created the signing and
// transport keys, and on the second the identity's signing key is put in place of the one the
// tests' message builders name, so that messages reach the signature), anything else is parsed as
// an installation command and run on the same keychain. Every run answers exactly one line, or fails with nothing
// written.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/keychain/memory_keychain.h"
#include "signer/broker/broker.h"
#include "signer/broker/keychain_store.h"
#include "signer/broker_dispatch.h"
#include "signer/installation_commands.h"
#include "signer/signer_error.h"
#include "tests/fuzz/sections.h"
#include "tests/signer-broker/message_builders.h"
#include "tests/signer-broker/planting.h"

namespace {

using namespace vorlune::signer;
namespace broker = RavaveDozizedNativeBroker;

constexpr std::uint8_t kIdentityFirst = 1;
constexpr std::uint8_t kNameIdentity = 2;

const vorlune::platform::PrivateKey& installation_key() {
  static const std::unique_ptr<vorlune::platform::PrivateKey> key = vorlune::platform::PrivateKey::generateP256();
  return *key;
}

std::unique_ptr<vorlune::platform::MemoryKeychain> keychain_with_installation() {
  auto keychain = std::make_unique<vorlune::platform::MemoryKeychain>();
  if (testing::plantInstallationKey(*keychain, installation_key()) != vorlune::platform::KeychainStatus::success) {
    __builtin_trap();
  }
  return keychain;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// Standard input as a file, read by the broker's own reader.
class Input {
 public:
  explicit Input(const std::string& bytes) : fd_(::memfd_create("standard-input", 0)) {
    if (fd_ < 0 || ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) __builtin_trap();
  }
  ~Input() { ::close(fd_); }
  broker::ReadInput reader() const {
    return [fd = fd_](std::int64_t maximumBytes) {
      if (::lseek(fd, 0, SEEK_SET) != 0) __builtin_trap();
      return broker::readInputFrom(fd, maximumBytes);
    };
  }

 private:
  int fd_;
};

void run_broker(const std::vector<std::string>& arguments, std::string input, std::uint8_t choices) {
  const auto keychain = keychain_with_installation();
  RavaveDozizedKeychainStore store(*keychain);
  const RavaveDozizedBackend backend = store.backend(kLocalInstallationTagPrefix);
  std::string output;
  int writes = 0;
  const broker::WriteOutput writer = [&](std::span<const std::uint8_t> bytes) {
    ++writes;
    output.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  if (choices & kIdentityFirst) {
    const broker::ReadInput never = [](std::int64_t) -> ZeroizingBytes { __builtin_trap(); };
    broker::run({"ravave-dozized-identity", "--installation-id", testing::installationID()}, backend, never, writer);
    if (choices & kNameIdentity) {
      const auto key = nlohmann::json::parse(output).at("common_signing_key");
      replace_all(input, testing::kFingerprint, key.at("fingerprint").get<std::string>());
      replace_all(input, testing::kPublicKey, key.at("public_key").get<std::string>());
    }
    output.clear();
    writes = 0;
  }
  const Input standard_input(input);
  try {
    broker::run(arguments, backend, standard_input.reader(), writer);
  } catch (const std::exception&) {
    if (writes != 0) __builtin_trap();  // nothing is written before the answer is complete
    return;
  }
  if (writes != 1 || output.empty() || output.find('\n') != output.size() - 1) __builtin_trap();
}

void run_installation(const std::vector<std::string>& arguments) {
  try {
    const InstallationCommand command = parseInstallationCommand(arguments);
    InstallationServices services;
    services.authorizeParent = [](const std::string&) {};
    services.openKeychain = [] { return std::unique_ptr<vorlune::platform::Keychain>(keychain_with_installation()); };
    const std::string answer = runInstallationCommand(command, services);
    if (answer.empty() || answer.find('\n') != std::string::npos) __builtin_trap();
  } catch (const SignerFailure&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto sections =
      vorlune::fuzzing::split_sections(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 2);
  std::vector<std::string> arguments = {"VorluneDeviceSigner", ""};
  for (const char c : sections[0]) {
    if (c == '\0') {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(c);
    }
  }
  if (arguments.size() >= 2 && arguments[1].rfind(kBrokerPrefix, 0) == 0) {
    run_broker(std::vector<std::string>(arguments.begin() + 1, arguments.end()), sections[1], data[0]);
  } else {
    run_installation(arguments);
  }
  return 0;
}
