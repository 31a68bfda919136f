/*
 * Runs programs as child processes with standard output and error captured in scratch files, makes
 * private work folders that can be deleted when the test program ends, produces signed or plain
 * executable copies, counts keychain item files and checks P-256 signatures with OpenSSL. start
 * launches through the platform launcher and returns a Started handle. finish waits on that
 * handle, reads both capture files and deletes them, so the files exist only between the two
 * calls. run is start followed at once by finish, with no input file. Folders given to removeAtEnd
 * are held by one gtest global environment and deleted in its TearDown.
 */
#include "program_test_support.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process/launcher.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace signer_test {

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than an exception.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Its TearDown runs after every test has finished and deletes each recorded folder recursively.
// Errors go into a discarded error_code, so a folder that is already gone does not fail the run.
class RemoveFolders : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ignored;
    for (const auto& f : folders) fs::remove_all(f, ignored);
  }
  std::vector<fs::path> folders;
};

RemoveFolders* removal() {
  // The function-local static registers the environment once, on first use, and later calls return
  // that same object. gtest owns the pointer after AddGlobalTestEnvironment, so it is never
  // deleted here.
  static RemoveFolders* r = static_cast<RemoveFolders*>(::testing::AddGlobalTestEnvironment(new RemoveFolders));
  return r;
}

}  // namespace

// The same folder may be recorded twice; the second remove_all finds nothing and its error is
// ignored.
void removeAtEnd(const fs::path& folder) { removal()->folders.push_back(folder); }

Started start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
              const fs::path& scratch, const fs::path& input) {
  // The process id plus this atomic counter gives each capture pair a distinct name. For example,
  // the third start in pid 4100 writes out-4100-3 and err-4100-3, so concurrent starts sharing one
  // scratch folder do not collide.
  static std::atomic<int> counter{0};
  const int n = ++counter;
  Started s;
  s.out = scratch / ("out-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  s.err = scratch / ("err-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  vorlune::platform::LaunchSpec spec;
  // argv[0] serves both as the program path and as the first argument; at() throws
  // std::out_of_range if argv is empty.
  spec.program = argv.at(0);
  spec.arguments = argv;
  spec.environment = environment;
  // The streams are in the order input, output, error. An empty input path selects the null stream
  // instead of a file.
  spec.streams = {input.empty() ? vorlune::platform::StreamSetup::null() : vorlune::platform::StreamSetup::file(input),
                  vorlune::platform::StreamSetup::file(s.out), vorlune::platform::StreamSetup::file(s.err)};
  auto child = vorlune::platform::posixLauncher().launch(spec);
  // launch returns a value-or-error. The child is moved into a shared_ptr so that copies of a
  // Started share one handle.
  if (!child) throw std::runtime_error("cannot start " + argv[0]);
  s.child = std::shared_ptr<vorlune::platform::Child>(std::move(child).value());
  s.pid = s.child->pid();
  return s;
}

Outcome finish(const Started& started) {
  // Blocks until the child ends. If waiting fails this throws before reading anything, so the
  // capture files are left in place.
  auto status = started.child->wait();
  if (!status) throw std::runtime_error("cannot wait for the child");
  Outcome o;
  o.status = status.value().shellCode();
  o.out = slurp(started.out);
  o.err = slurp(started.err);
  // The capture files are deleted only after both have been read into the Outcome.
  fs::remove(started.out);
  fs::remove(started.err);
  return o;
}

Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const fs::path& scratch) {
  return finish(start(argv, environment, scratch));
}

fs::path freshFolder(const std::string& name) {
  // The work root is created if missing and forced to mode 0700 before each new folder is made
  // under it.
  fs::create_directories(TEST_WORK_DIR);
  ::chmod(TEST_WORK_DIR, 0700);
  std::string pattern = std::string(TEST_WORK_DIR) + "/" + name + "-XXXXXX";
  // mkdtemp replaces the six X's in place with a unique suffix and creates the folder; the
  // filled-in pattern is returned. The folder is not registered for removal here.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void signCopy(const fs::path& input, const fs::path& output, const std::string& identifier, const std::string& team,
              const std::string& keyName) {
  fs::create_directories(output.parent_path());
  // The tool runs in the output's parent folder with the key file <keyName>.key from the test keys
  // folder. On a nonzero exit this throws with the tool's standard error.
  const auto o = run({CODESIGN_TOOL, "sign", "--key", std::string(TEST_KEYS_DIR) + "/" + keyName + ".key",
                      "--identifier", identifier, "--team", team, "--output", output.string(), input.string()},
                     {}, output.parent_path());
  if (o.status != 0) throw std::runtime_error("signing failed: " + o.err);
  fs::permissions(output, fs::perms(0755));
}

// Unsigned counterpart of signCopy; any existing file at output is overwritten.
void plainCopy(const fs::path& input, const fs::path& output) {
  fs::create_directories(output.parent_path());
  fs::copy_file(input, output, fs::copy_options::overwrite_existing);
  fs::permissions(output, fs::perms(0755));
}

int countItems(const fs::path& keychain) {
  if (!fs::exists(keychain)) return 0;
  int n = 0;
  // Looks only at the folder's direct entries, without recursing. Each .item entry adds the bool
  // comparison as 1.
  for (const auto& e : fs::directory_iterator(keychain)) n += e.path().extension() == ".item";
  return n;
}

bool verifyP256(const std::vector<std::uint8_t>& point, const std::string& message,
                const std::vector<std::uint8_t>& raw) {
  // Any raw signature that is not exactly 64 bytes is refused before OpenSSL is touched.
  if (raw.size() != 64) return false;
  // Builds an EC public key from the encoded point on prime256v1. If the import fails, key stays
  // null and the result is false.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fromdata = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(fromdata);
  EVP_PKEY_fromdata(fromdata, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(fromdata);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (key == nullptr) return false;

  ECDSA_SIG* sig = ECDSA_SIG_new();
  // Bytes 0 to 31 are r and bytes 32 to 63 are s, both big-endian. They are re-encoded as DER
  // because EVP_DigestVerify expects that form. ECDSA_SIG_set0 takes ownership of both BIGNUMs, so
  // freeing sig frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // derLength is tested first, so a failed encoding never reaches verification. The message is
  // hashed with SHA-256 inside EVP_DigestVerify.
  const bool ok = derLength > 0 && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derLength),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace signer_test
