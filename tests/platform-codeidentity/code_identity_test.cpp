#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/codeidentity/code_identity.h"

namespace vorlune::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kTeam = "QM7RZK2D4W";

std::array<std::uint8_t, 32> seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s{};
  s.fill(fill);
  return s;
}

Bytes content(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

Bytes sign(const Bytes& body, const std::string& identifier, const std::string& team, std::uint8_t key) {
  CodeDirectory fields;
  fields.identifier = identifier;
  fields.team = team;
  const auto s = seed(key);
  return signContent(body, fields, s).value();
}

class CodeIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorlune-codeidentity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const auto s1 = seed(1), s2 = seed(2);
    anchors_.add(kTeam, ed25519PublicKey(s1).value());
    anchors_.add("OTHERTEAM", ed25519PublicKey(s2).value());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::optional<CodeIdentity> check(const Bytes& file, const std::optional<CodeRequirement>& requirement,
                                    CodeIdentityError* error) {
    const fs::path path = dir_ / "file";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(file.data()),
                                                                  static_cast<std::streamsize>(file.size()));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto identity = staticIdentity(fd, anchors_, requirement, error);
    ::close(fd);
    return identity;
  }

  fs::path dir_;
  TrustAnchors anchors_;
};

TEST_F(CodeIdentityTest, AValidSignatureGivesIdentifierTeamAndCdhash) {
  const Bytes file = sign(content(5000), "app.vorlune.local", kTeam, 1);
  CodeIdentityError error{};
  auto identity = check(file, CodeRequirement{"app.vorlune.local", kTeam}, &error);
  ASSERT_TRUE(identity) << errorText(error);
  EXPECT_EQ(identity->identifier, "app.vorlune.local");
  EXPECT_EQ(identity->team, kTeam);
  EXPECT_EQ(identity->cdhash.size(), 32u);
  // Signing again replaces the signature instead of signing the old one.
  const Bytes again = sign(file, "app.vorlune.local", kTeam, 1);
  EXPECT_EQ(again, file);
}

TEST_F(CodeIdentityTest, FailureTable) {
  const Bytes body = content(4096);
  const Bytes good = sign(body, "app.vorlune.local", kTeam, 1);
  const std::size_t blobLength = good.size() - body.size() - kTrailerSize;
  auto flipped = [](Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  auto withLength = [&](std::uint32_t length) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return b;
  };
  auto directoryEdited = [&](const std::string& from, const std::string& to) {
    std::string text(good.begin() + static_cast<long>(body.size()), good.end() - kTrailerSize - kSignatureSize);
    text.replace(text.find(from), from.size(), to);
    Bytes b(body);
    b.insert(b.end(), text.begin(), text.end());
    b.insert(b.end(), good.end() - kTrailerSize - kSignatureSize, good.end() - 4);
    const auto length = static_cast<std::uint32_t>(text.size() + kSignatureSize);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(length >> (24 - 8 * i)));
    return b;
  };
  Bytes appended = good;
  appended.push_back(0);
  struct Case {
    const char* name;
    Bytes file;
    std::optional<CodeRequirement> requirement;
    CodeIdentityError expected;
  };
  const std::optional<CodeRequirement> app = CodeRequirement{"app.vorlune.local", kTeam};
  const std::vector<Case> cases = {
      {"unsigned", body, std::nullopt, CodeIdentityError::unsigned_},
      {"empty", {}, std::nullopt, CodeIdentityError::unsigned_},
      {"tampered content", flipped(good, 10), std::nullopt, CodeIdentityError::contentMismatch},
      {"tampered signature", flipped(good, good.size() - kTrailerSize - 1), std::nullopt,
       CodeIdentityError::badSignature},
      {"wrong key for the team", sign(body, "app.vorlune.local", kTeam, 3), std::nullopt,
       CodeIdentityError::badSignature},
      {"team without anchor", sign(body, "app.vorlune.local", "NOANCHOR", 1), std::nullopt,
       CodeIdentityError::untrustedTeam},
      {"wrong team", sign(body, "app.vorlune.local", "OTHERTEAM", 2), app, CodeIdentityError::requirementNotMet},
      {"wrong identifier", sign(body, "app.vorlune.local.runtime", kTeam, 1), app,
       CodeIdentityError::requirementNotMet},
      {"truncated blob", Bytes(good.begin() + 10, good.end()), std::nullopt, CodeIdentityError::lengthMismatch},
      {"byte after the trailer", appended, std::nullopt, CodeIdentityError::unsigned_},
      {"blob length larger than the file", withLength(static_cast<std::uint32_t>(good.size())), std::nullopt,
       CodeIdentityError::lengthMismatch},
      {"blob length smaller", withLength(static_cast<std::uint32_t>(blobLength - 1)), std::nullopt,
       CodeIdentityError::malformed},
      {"blob length of the signature only", withLength(kSignatureSize), std::nullopt,
       CodeIdentityError::lengthMismatch},
      {"content length disagrees", directoryEdited("content-length=4096", "content-length=4095"), std::nullopt,
       CodeIdentityError::lengthMismatch},
      {"unknown field", directoryEdited("team=", "tean="), std::nullopt, CodeIdentityError::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodeIdentityError error{};
    EXPECT_FALSE(check(c.file, c.requirement, &error));
    EXPECT_EQ(error, c.expected) << errorText(error);
  }
}

TEST(CodeDirectory, StrictParse) {
  CodeDirectory d;
  d.identifier = "a.b";
  d.team = "T1";
  d.contentLength = 12;
  const std::string text = d.render();
  EXPECT_TRUE(CodeDirectory::parse(text));
  for (const std::string& bad : {text.substr(0, text.size() - 1), text + "\n", text + "extra=1\n",
                                 "x" + text, std::string("vorlune-code-directory-v1\nidentifier=a b\n")}) {
    EXPECT_FALSE(CodeDirectory::parse(bad)) << bad;
  }
  std::string leadingZero = text;
  leadingZero.replace(leadingZero.find("=12"), 3, "=012");
  EXPECT_FALSE(CodeDirectory::parse(leadingZero));
}

TEST(CodeRequirement, OnlyTheOneFormIsAccepted) {
  const std::string good = "anchor apple generic and identifier \"vorlune-swarm-agent\" and certificate "
                           "leaf[subject.OU] = \"QM7RZK2D4W\"";
  auto r = CodeRequirement::parse(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->identifier, "vorlune-swarm-agent");
  EXPECT_EQ(r->team, "QM7RZK2D4W");
  EXPECT_EQ(r->text(), good);
  for (const std::string& bad : {
           std::string("identifier \"x\""),
           std::string("anchor apple generic and identifier \"x\""),
           good + " or anchor apple",
           std::string("anchor apple generic and identifier \"a\" and certificate leaf[subject.OU] = \"T\" and x = \"y\""),
           std::string("anchor apple generic and identifier \"\" and certificate leaf[subject.OU] = \"T\""),
       }) {
    EXPECT_FALSE(CodeRequirement::parse(bad)) << bad;
  }
}

TEST(TrustAnchors, ParseTable) {
  const std::string key(64, 'a');
  EXPECT_TRUE(TrustAnchors::parse(""));
  EXPECT_TRUE(TrustAnchors::parse("T1=" + key + ",T2=" + key));
  for (const std::string& bad : {std::string("T1"), "T1=" + key + ",", "t1=" + key, "T1=" + key.substr(1), "=" + key}) {
    EXPECT_FALSE(TrustAnchors::parse(bad)) << bad;
  }
}

// The tool signs a program that still runs, and verifies it.
TEST(Tool, SignsAProgramThatStillRuns) {
  char pattern[] = "/tmp/vorlune-codesign-tool-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  auto sh = [](const std::string& command) { return WEXITSTATUS(std::system(command.c_str())); };
  const std::string tool = CODESIGN_TOOL;
  const std::string d = dir.string();
  ASSERT_EQ(sh(tool + " keygen --private-key " + d + "/k --public-key " + d + "/k.pub"), 0);
  EXPECT_EQ(fs::status(d + "/k").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_NE(sh(tool + " keygen --private-key " + d + "/k --public-key " + d + "/k2.pub 2>/dev/null"), 0);
  fs::copy_file("/bin/true", d + "/prog");
  ASSERT_EQ(sh(tool + " sign --key " + d + "/k --identifier app.vorlune.local --team QM7RZK2D4W " + d + "/prog"), 0);
  EXPECT_EQ(sh(d + "/prog"), 0);
  const std::string requirement =
      "'anchor apple generic and identifier \"app.vorlune.local\" and certificate leaf[subject.OU] = \"QM7RZK2D4W\"'";
  EXPECT_EQ(sh(tool + " verify --anchor-file QM7RZK2D4W=" + d + "/k.pub --requirement " + requirement + " " + d +
               "/prog >/dev/null"),
            0);
  EXPECT_EQ(sh(tool + " verify --anchor-file OTHER=" + d + "/k.pub " + d + "/prog 2>/dev/null"), 1);
  EXPECT_EQ(sh(tool + " show " + d + "/prog >/dev/null"), 0);
  ASSERT_EQ(sh(tool + " strip " + d + "/prog"), 0);
  EXPECT_EQ(fs::file_size(d + "/prog"), fs::file_size("/bin/true"));
  EXPECT_EQ(sh(tool + " verify --anchor-file QM7RZK2D4W=" + d + "/k.pub " + d + "/prog 2>/dev/null"), 1);
  EXPECT_EQ(sh(tool + " sign --key " + d + "/k --identifier 'bad id' --team QM7RZK2D4W " + d + "/prog 2>/dev/null"), 2);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorlune::platform
