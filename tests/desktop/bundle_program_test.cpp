// The application bundle signed with a generated key, and VorluneLocal started from it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files/descriptor_io.h"
#include "platform/process/launcher.h"

namespace vorlune::desktop {
namespace {

namespace fs = std::filesystem;

// Result of one child run; when the launch fails, run returns it default-constructed, so status
// stays -1 and both texts stay empty.
struct ProgramRun {
  int status = -1;
  std::string output;
  std::string error;
};

// Builds the launch with the program path also inserted as the first argument, standard input from
// null and both output streams as pipes, then reads each stream up to 1 MiB (1 << 20) before
// waiting for the exit code.
ProgramRun run(const std::string& program, std::vector<std::string> arguments, std::vector<std::string> environment) {
  platform::LaunchSpec spec;
  spec.program = program;
  spec.arguments = std::move(arguments);
  spec.arguments.insert(spec.arguments.begin(), program);
  spec.environment = std::move(environment);
  spec.streams = {platform::StreamSetup::null(), platform::StreamSetup::pipe(), platform::StreamSetup::pipe()};
  auto child = platform::posixLauncher().launch(spec);
  EXPECT_TRUE(child);
  if (!child) return {};
  ProgramRun result;
  // Small outputs: reading one pipe to its end before the other cannot fill the second.
  result.output = platform::readToEnd((*child)->output().get(), 1 << 20).value();
  result.error = platform::readToEnd((*child)->error().get(), 1 << 20).value();
  result.status = (*child)->wait()->shellCode();
  return result;
}

std::string verifyBundle(const fs::path& bundle) {
  // The anchor file is given as team=path, pairing the test team with its generated public key.
  const std::string anchor = std::string(TEST_TEAM) + "=" + TEST_KEYS_DIR + "/team.pub";
  const std::string requirement =
      std::string("anchor apple generic and identifier \"app.vorlune.local\" and certificate leaf[subject.OU] = \"") +
      TEST_TEAM + "\"";
  // The environment carries only PATH, so nothing from the test's own environment reaches the
  // verifier.
  const ProgramRun verified = run(CODESIGN_TOOL,
                                  {"verify", "--anchor-file", anchor, "--requirement", requirement, "--deep", "yes",
                                   "--bundle", bundle.string(), "--main", "Contents/MacOS/VorluneLocal"},
                                  {"PATH=/usr/bin:/bin"});
  // The status and a space come first, so callers compare two characters ("0 " passes, "1 "
  // fails), while the error text rides along into any failed expectation.
  return std::to_string(verified.status) + " " + verified.error;
}

class SignedBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorlune-bundle-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so the string now holds the directory's real name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    work_ = pattern;
  }
  void TearDown() override { fs::remove_all(work_); }
  fs::path work_;
};

TEST_F(SignedBundle, VerifiesDeeplyAndFailsOnceAnyFileChanges) {
  EXPECT_EQ(verifyBundle(SIGNED_TEST_BUNDLE).substr(0, 2), "0 ");
  struct Row {
    const char* name;
    const char* file;
  };
  const Row rows[] = {
      {"a language table", "Contents/Resources/fr.lproj/Localizable.strings"},
      {"the property list", "Contents/Info.plist"},
      {"the signer inside", "Contents/Helpers/VorluneDeviceSigner.app/Contents/MacOS/VorluneDeviceSigner"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path copy = work_ / "Vorlune AI.app";
    // Each row starts from a fresh copy of the signed bundle, so exactly one file differs from the
    // signed state.
    fs::remove_all(copy);
    fs::copy(SIGNED_TEST_BUNDLE, copy, fs::copy_options::recursive);
    // Appending a single line feed is enough to change the file's content.
    std::ofstream(copy / row.file, std::ios::app | std::ios::binary) << "\n";
    EXPECT_EQ(verifyBundle(copy).substr(0, 2), "1 ");
  }
}

}  // namespace
}  // namespace vorlune::desktop
