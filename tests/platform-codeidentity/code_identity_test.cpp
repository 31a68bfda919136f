/*
 * Exercises code identity from several sides: signing bytes with Ed25519 keys made from fixed
 * seeds, then checking a file's static identity against trust anchors and an optional requirement,
 * a running process's kept validation, bundle resource seals, and the command-line signing tool.
 * The fixtures write every file into a fresh directory under /tmp and register anchors for two
 * teams, so a test picks the outcome by choosing the key seed and team it signs with. Failure
 * tests are tables of named rows run under SCOPED_TRACE, each row expecting one exact
 * CodeIdentityError. The tool tests run the built program through the shell and judge it only by
 * exit status and output.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "platform/codeidentity/bundle_seal.h"
#include "platform/codeidentity/code_identity.h"
#include "platform/process/pinned_process.h"

namespace vorlune::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The team that SetUp anchors to seed 1's public key, so content signed with key 1 for this team
// verifies.
constexpr const char* kTeam = "QM7RZK2D4W";

// Every byte of the 32-byte seed equals `fill`, so one small number stands for a whole key: 1
// matches kTeam's anchor, 2 matches OTHERTEAM's, and 3 matches no anchor.
std::array<std::uint8_t, 32> seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s{};
  s.fill(fill);
  return s;
}

// Deterministic filler bytes, truncated to eight bits: b[0] = 3, b[1] = 10, and b[37] = 262 mod
// 256 = 6.
Bytes content(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// The directory carries only identifier and team here; the failure table shows the signed
// directory also records the content length. value() throws if signing fails, which fails the
// calling test.
Bytes sign(const Bytes& body, const std::string& identifier, const std::string& team, std::uint8_t key) {
  CodeDirectory fields;
  fields.identifier = identifier;
  fields.team = team;
  const auto s = seed(key);
  return signContent(body, fields, s).value();
}

// SetUp registers two anchors, kTeam with seed 1 and OTHERTEAM with seed 2, which the rows of
// every table rely on.
class CodeIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/vorlune-codeidentity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const auto s1 = seed(1), s2 = seed(2);
    anchors_.add(kTeam, ed25519PublicKey(s1).value());
    anchors_.add("OTHERTEAM", ed25519PublicKey(s2).value());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call truncates and rewrites dir_/file, so one case's bytes never leak into the next. The
  // identity is taken from an open read-only descriptor rather than from a path.
  std::optional<CodeIdentity> check(const Bytes& file, const std::optional<CodeRequirement>& requirement,
                                    CodeIdentityError* error) {
    const fs::path path = dir_ / "file";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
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
  // Layout: body, then a blob of directory text plus a kSignatureSize signature, then a
  // kTrailerSize trailer whose last four bytes hold the blob length. For a 4096-byte body,
  // blobLength = total - 4096 - kTrailerSize.
  const std::size_t blobLength = good.size() - body.size() - kTrailerSize;
  // Takes the file by value, so `good` stays intact for the other rows.
  auto flipped = [](Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  // Rewrites the trailer's last four bytes big-endian: a length of 0x00001234 becomes 00 00 12 34.
  auto withLength = [&](std::uint32_t length) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return b;
  };
  // Rebuilds the file around an edited directory and recomputes the blob length as text size plus
  // kSignatureSize, so the trailer stays consistent. The signature no longer matches, yet its rows
  // expect lengthMismatch and malformed, so those are reported ahead of badSignature. `from` must
  // occur in the text, or replace throws.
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
  // With one byte after the trailer, the last bytes no longer end in a valid trailer, and the file
  // reads as unsigned rather than damaged.
  Bytes appended = good;
  appended.push_back(0);
  struct Case {
    const char* name;
    Bytes file;
    std::optional<CodeRequirement> requirement;
    CodeIdentityError expected;
  };
  const std::optional<CodeRequirement> app = CodeRequirement{"app.vorlune.local", kTeam};
  // Flipping at good.size() - kTrailerSize - 1 hits the last signature byte. Dropping ten leading
  // bytes leaves the blob length pointing past the start of the shortened body, and a length of
  // the signature alone leaves no room for a directory; both give lengthMismatch.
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
    // Reset per row so an error left by the previous row cannot satisfy this one.
    CodeIdentityError error{};
    EXPECT_FALSE(check(c.file, c.requirement, &error));
    EXPECT_EQ(error, c.expected) << errorText(error);
  }
}

// A kept dynamic validation holds while the running file and process stay as they were hashed,
// and is refused after any change to either, without the content being read again.
TEST_F(CodeIdentityTest, AKeptDynamicValidationNoticesChangesWithoutRehashing) {
  // A real executable, so the signed copy must still run with the blob appended after its own
  // bytes.
  std::ifstream in("/bin/sleep", std::ios::binary);
  const Bytes sleeper((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Bytes signedSleeper = sign(sleeper, "app.vorlune.sleeper", kTeam, 1);
  const fs::path program = dir_ / "sleeper";
  struct Row {
    const char* name;
    std::function<void(pid_t)> change;
    std::optional<CodeIdentityError> expected;  // nullopt: still validated
  };
  // utimensat with null times sets both times to now, and a hard link raises the link count. Each
  // row changes only metadata or the process, never the content, so refusal must come from the
  // recorded state rather than from a new hash.
  const Row rows[] = {
      {"unchanged (control)", [](pid_t) {}, std::nullopt},
      {"touched", [&](pid_t) { ::utimensat(AT_FDCWD, program.c_str(), nullptr, 0); },
       CodeIdentityError::changedSinceValidation},
      {"mode changed", [&](pid_t) { ::chmod(program.c_str(), 0700); }, CodeIdentityError::changedSinceValidation},
      {"second link", [&](pid_t) { fs::create_hard_link(program, dir_ / "link"); },
       CodeIdentityError::changedSinceValidation},
      {"process ended",
       [](pid_t pid) {
         ::kill(pid, SIGKILL);
         ::waitpid(pid, nullptr, 0);
       },
       CodeIdentityError::processGone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a new file with no extra link, so the mode, times and link count from
    // the previous row do not carry over.
    fs::remove(dir_ / "link");
    fs::remove(program);
    std::ofstream(program, std::ios::binary)
        .write(reinterpret_cast<const char*>(signedSleeper.data()), static_cast<std::streamsize>(signedSleeper.size()));
    fs::permissions(program, fs::perms(0755));
    // The pipe closes on exec, so its end tells that the child runs the signed file.
    int started[2];
    // The parent must close its own write end before reading, or read would wait forever. A failed
    // exec reaches _exit, which also closes the pipe.
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(program.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(started[1]);
    char none;
    ASSERT_EQ(::read(started[0], &none, 1), 0);
    ::close(started[0]);
    // The validation is tied to this pinned process, and stillValidated later checks it against
    // the same pin.
    const auto pinned = PinnedProcess::pin(child);
    ASSERT_TRUE(pinned);
    CodeIdentityError error{};
    const auto validation = validateDynamic(*pinned, anchors_, CodeRequirement{"app.vorlune.sleeper", kTeam}, &error);
    ASSERT_TRUE(validation) << errorText(error);
    EXPECT_EQ(validation->identity.identifier, "app.vorlune.sleeper");
    row.change(child);
    error = {};
    // !row.expected is true only for the control row, where the validation must still hold.
    EXPECT_EQ(stillValidated(*pinned, *validation, &error), !row.expected);
    if (row.expected) {
      EXPECT_EQ(error, *row.expected) << errorText(error);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

// render followed by parse must round-trip, and each edited text must be refused: a dropped last
// character, an extra newline, an extra field, a leading character, and an identifier containing a
// space.
TEST(CodeDirectory, StrictParse) {
  CodeDirectory d;
  d.identifier = "a.b";
  d.team = "T1";
  d.contentLength = 12;
  const std::string text = d.render();
  EXPECT_TRUE(CodeDirectory::parse(text));
  for (const std::string& bad : {text.substr(0, text.size() - 1), text + "\n", text + "extra=1\n", "x" + text,
                                 std::string("vorlune-code-directory-v1\nidentifier=a b\n")}) {
    EXPECT_FALSE(CodeDirectory::parse(bad)) << bad;
  }
  // A leading zero in a number is refused, so each value has only one accepted spelling.
  std::string leadingZero = text;
  leadingZero.replace(leadingZero.find("=12"), 3, "=012");
  EXPECT_FALSE(CodeDirectory::parse(leadingZero));
}

// Only the exact anchor, identifier and team form parses, and text() gives back the input
// unchanged. A missing clause, a trailing "or", an extra clause or an empty identifier is refused.
TEST(CodeRequirement, OnlyTheOneFormIsAccepted) {
  const std::string good =
      "anchor apple generic and identifier \"vorlune-swarm-agent\" and certificate "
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
           std::string(
               "anchor apple generic and identifier \"a\" and certificate leaf[subject.OU] = \"T\" and x = \"y\""),
           std::string("anchor apple generic and identifier \"\" and certificate leaf[subject.OU] = \"T\""),
       }) {
    EXPECT_FALSE(CodeRequirement::parse(bad)) << bad;
  }
}

// An empty string is a valid empty set. Otherwise entries are comma-separated TEAM=KEY with a
// 64-character key, and a missing '=', trailing comma, lower-case team, 63-character key or empty
// team is refused.
TEST(TrustAnchors, ParseTable) {
  const std::string key(64, 'a');
  EXPECT_TRUE(TrustAnchors::parse(""));
  EXPECT_TRUE(TrustAnchors::parse("T1=" + key + ",T2=" + key));
  for (const std::string& bad : {std::string("T1"), "T1=" + key + ",", "t1=" + key, "T1=" + key.substr(1), "=" + key}) {
    EXPECT_FALSE(TrustAnchors::parse(bad)) << bad;
  }
}

// The mode is set after writing, so the result does not depend on the umask or on the file's
// earlier mode.
void writeBytes(const fs::path& path, const Bytes& bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  fs::permissions(path, mode);
}

// Seals `bundle` and signs its main executable with the seal's digest.
void signBundle(const fs::path& bundle, const std::string& main, const std::string& team, std::uint8_t key) {
  // The seal is written and the main file re-signed after it is computed, and
  // ASealedBundleIsValidDeeply still passes, so the seal leaves out both the main file and the
  // seal file.
  CodeIdentityError error{};
  auto seal = computeResourceSeal(bundle.string(), main, &error);
  ASSERT_TRUE(seal) << errorText(error);
  writeBytes(bundle / kResourceSealPath, Bytes(seal->begin(), seal->end()));
  std::ifstream in(bundle / main, std::ios::binary);
  Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CodeDirectory fields;
  fields.identifier = "app.test";
  fields.team = team;
  // The main file's directory carries the SHA-256 of the seal's bytes, tying the signature to that
  // exact seal.
  const auto digest = sha256(*seal);
  std::array<std::uint8_t, 32> r{};
  std::copy(digest.begin(), digest.end(), r.begin());
  fields.resourcesSha256 = r;
  const auto s = seed(key);
  writeBytes(bundle / main, signContent(content, fields, s).value(), fs::perms(0755));
}

class BundleSeal : public CodeIdentityTest {
 protected:
  void SetUp() override {
    CodeIdentityTest::SetUp();
    app_ = dir_ / "Test.app";
    writeBytes(app_ / "Contents/Info.plist", {'<', 'p', '>'});
    writeBytes(app_ / "Contents/MacOS/Test", content(3000), fs::perms(0755));
    writeBytes(app_ / "Contents/Resources/en.lproj/Localizable.strings", {'a'});
    fs::create_symlink("en.lproj", app_ / "Contents/Resources/Base.lproj");
    writeBytes(app_ / "Contents/Helpers/Helper.app/Contents/MacOS/Helper", content(2000), fs::perms(0755));
  }
  // The helper is signed first because its files lie inside the outer seal; re-signing it later
  // changes a sealed file, which the nested-helper row shows gives resourcesModified.
  void sealAll(const std::string& helperTeam = kTeam, std::uint8_t helperKey = 1) {
    signBundle(app_ / "Contents/Helpers/Helper.app", "Contents/MacOS/Helper", helperTeam, helperKey);
    signBundle(app_, "Contents/MacOS/Test", kTeam, 1);
  }
  std::optional<CodeIdentity> validate(bool deep, CodeIdentityError* error) {
    return bundleIdentity(app_.string(), "Contents/MacOS/Test", anchors_, CodeRequirement{"app.test", kTeam}, deep,
                          error);
  }
  fs::path app_;
};

TEST_F(BundleSeal, ASealedBundleIsValidDeeply) {
  sealAll();
  CodeIdentityError error{};
  EXPECT_TRUE(validate(true, &error)) << errorText(error);
}

// Each case rebuilds and reseals a fresh bundle with TearDown and SetUp, since its change cannot
// be undone.
TEST_F(BundleSeal, ChangesAfterSealingAreFound) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"resource changed",
       [](const fs::path& a) { writeBytes(a / "Contents/Resources/en.lproj/Localizable.strings", {'b'}); }},
      {"file added", [](const fs::path& a) { writeBytes(a / "Contents/Resources/extra", {'x'}); }},
      {"file removed", [](const fs::path& a) { fs::remove(a / "Contents/Info.plist"); }},
      {"mode changed", [](const fs::path& a) { fs::permissions(a / "Contents/Info.plist", fs::perms(0600)); }},
      {"link retargeted",
       [](const fs::path& a) {
         fs::remove(a / "Contents/Resources/Base.lproj");
         // The trailing slash resolves to the same directory, yet the seal breaks, so it records
         // the link's text rather than where the link ends up.
         fs::create_symlink("en.lproj/", a / "Contents/Resources/Base.lproj");
       }},
      {"seal removed", [](const fs::path& a) { fs::remove(a / kResourceSealPath); }},
      {"seal edited", [](const fs::path& a) { std::ofstream(a / kResourceSealPath, std::ios::app) << "x"; }},
      {"nested helper changed",
       [](const fs::path& a) {
         std::ofstream(a / "Contents/Helpers/Helper.app/Contents/MacOS/Helper", std::ios::app) << "x";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    sealAll();
    c.change(app_);
    CodeIdentityError error{};
    // Shallow validation is enough to find every row here, since each change touches sealed files
    // or the seal itself.
    EXPECT_FALSE(validate(false, &error));
    EXPECT_EQ(error, CodeIdentityError::resourcesModified) << errorText(error);
  }
}

TEST_F(BundleSeal, DeepValidationChecksNestedCode) {
  // OTHERTEAM has an anchor, so the helper's signature is valid; shallow validation passes on the
  // seal alone, and only deep validation judges the nested code.
  sealAll("OTHERTEAM", 2);  // the helper is validly signed, but by another team
  CodeIdentityError error{};
  EXPECT_TRUE(validate(false, &error)) << errorText(error);
  EXPECT_FALSE(validate(true, &error));
  EXPECT_EQ(error, CodeIdentityError::nestedCodeInvalid);

  TearDown();
  SetUp();
  // An executable left unsigned outside Helpers is covered by the seal, so shallow validation
  // passes, but deep validation refuses it.
  writeBytes(app_ / "Contents/Resources/runtime/tool", content(100), fs::perms(0755));  // never signed
  sealAll();
  EXPECT_TRUE(validate(false, &error)) << errorText(error);
  EXPECT_FALSE(validate(true, &error));
  EXPECT_EQ(error, CodeIdentityError::nestedCodeInvalid);
}

TEST_F(BundleSeal, LinksLeavingTheBundleCannotBeSealed) {
  struct Case {
    const char* target;  // of Contents/Resources/Base.lproj
    bool sealed;
  };
  // Contents/Resources/x is Contents/Resources again, so text that cancels around it can still climb.
  fs::create_symlink(".", app_ / "Contents/Resources/x");
  // From Contents/Resources, ../../Contents/Info.plist climbs to the bundle root and back down, so
  // it is sealed. x/x/../../../.. looks like ../.., but x/x is Contents/Resources itself, so four
  // climbs leave the bundle. en.lproj/../en.lproj is refused although its text comes back to
  // en.lproj.
  const Case cases[] = {
      {"../Info.plist", true},  // control
      {"../../Contents/Info.plist", true},
      {"en.lproj/Localizable.strings", true},
      {"/etc/passwd", false},
      {"../../../outside", false},
      {"../../..", false},
      {"x/x/../../../..", false},
      {"en.lproj/../en.lproj", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The link is replaced in each case and only the seal is computed; no signing is involved.
    fs::remove(app_ / "Contents/Resources/Base.lproj");
    fs::create_symlink(c.target, app_ / "Contents/Resources/Base.lproj");
    CodeIdentityError error{};
    EXPECT_EQ(computeResourceSeal(app_.string(), "Contents/MacOS/Test", &error).has_value(), c.sealed)
        << errorText(error);
    if (!c.sealed) {
      // A link that cannot be sealed reports resourcesModified, the same code as a changed bundle.
      EXPECT_EQ(error, CodeIdentityError::resourcesModified);
    }
  }
}

// The tool signs a program that still runs, and verifies it.
TEST(Tool, SignsAProgramThatStillRuns) {
  char pattern[] = "/tmp/vorlune-codesign-tool-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // Runs a command through the shell and returns its exit status. The tool uses 0 for success, 1
  // for a failed check or file, and 2 for a bad command line.
  auto sh = [](const std::string& command) { return WEXITSTATUS(std::system(command.c_str())); };
  const std::string tool = CODESIGN_TOOL;
  const std::string d = dir.string();
  ASSERT_EQ(sh(tool + " keygen --private-key " + d + "/k --public-key " + d + "/k.pub"), 0);
  // The private key is written with mode 0600.
  EXPECT_EQ(fs::status(d + "/k").permissions() & fs::perms::all, fs::perms(0600));
  // A second keygen onto an existing private key must fail instead of overwriting it.
  EXPECT_NE(sh(tool + " keygen --private-key " + d + "/k --public-key " + d + "/k2.pub 2>/dev/null"), 0);
  fs::copy_file("/bin/true", d + "/prog");
  ASSERT_EQ(sh(tool + " sign --key " + d + "/k --identifier app.vorlune.local --team QM7RZK2D4W " + d + "/prog"), 0);
  EXPECT_EQ(sh(d + "/prog"), 0);
  const std::string requirement =
      "'anchor apple generic and identifier \"app.vorlune.local\" and certificate leaf[subject.OU] = \"QM7RZK2D4W\"'";
  EXPECT_EQ(sh(tool + " verify --anchor-file QM7RZK2D4W=" + d + "/k.pub --requirement " + requirement + " " + d +
               "/prog >/dev/null"),
            0);
  // The key is anchored only for OTHER, and the file's team has no anchor, so verification fails
  // with status 1.
  EXPECT_EQ(sh(tool + " verify --anchor-file OTHER=" + d + "/k.pub " + d + "/prog 2>/dev/null"), 1);
  EXPECT_EQ(sh(tool + " show " + d + "/prog >/dev/null"), 0);
  ASSERT_EQ(sh(tool + " strip " + d + "/prog"), 0);
  // strip removes the whole signature, bringing the file back to the size of the unsigned copy.
  EXPECT_EQ(fs::file_size(d + "/prog"), fs::file_size("/bin/true"));
  EXPECT_EQ(sh(tool + " verify --anchor-file QM7RZK2D4W=" + d + "/k.pub " + d + "/prog 2>/dev/null"), 1);
  // The bad identifier is caught while the command line is judged, giving status 2 rather than 1.
  EXPECT_EQ(sh(tool + " sign --key " + d + "/k --identifier 'bad id' --team QM7RZK2D4W " + d + "/prog 2>/dev/null"), 2);

  // A bundle: sealed and signed in one step, verified deeply, then changed.
  fs::create_directories(d + "/B.app/Contents/MacOS");
  fs::create_directories(d + "/B.app/Contents/Resources");
  fs::copy_file("/bin/true", d + "/B.app/Contents/MacOS/B");
  std::ofstream(d + "/B.app/Contents/Resources/r.txt") << "r";
  // With --bundle, one command writes the seal and signs the main file, as signBundle does in two
  // steps.
  ASSERT_EQ(sh(tool + " sign --key " + d + "/k --identifier app.b --team QM7RZK2D4W --bundle " + d +
               "/B.app --main Contents/MacOS/B"),
            0);
  const std::string verifyBundle = tool + " verify --anchor-file QM7RZK2D4W=" + d + "/k.pub --deep yes --bundle " + d +
                                   "/B.app --main Contents/MacOS/B >/dev/null 2>&1";
  EXPECT_EQ(sh(verifyBundle), 0);
  std::ofstream(d + "/B.app/Contents/Resources/r.txt") << "changed";
  // Changing a sealed resource after signing makes deep verification fail with status 1.
  EXPECT_EQ(sh(verifyBundle), 1);
  fs::remove_all(dir);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --help is asked for: the usage of every verb on standard output and status 0. A command line
// that is wrong gets one line naming what is wrong, then the same usage, on standard error with
// status 2. The paths need not exist: the command line is judged before any file is opened.
TEST(Tool, HelpGivesTheUsageOfEveryVerb) {
  // In every row the usage text is checked for each verb; firstLine is checked only on the error
  // path.
  struct Row {
    const char* name;
    std::string arguments;
    int status;
    std::string firstLine;  // of standard error; empty for --help
  };
  // The key only has to have the right shape; the tests never get as far as checking a signature
  // against it.
  const std::string anchor = "--anchor QM7RZK2D4W=" + std::string(64, '0');
  const std::string bundle = "--bundle /nonexistent/B.app --main Contents/MacOS/B";
  const std::string keys = "--private-key /nonexistent/k --public-key /nonexistent/k.pub";
  const std::string signer = "--key /nonexistent/k --identifier app.vorlune.local --team QM7RZK2D4W";
  const Row rows[] = {
      {"--help", "--help", 0, ""},
      {"no verb", "", 2, "a command is needed: keygen, sign, strip, show or verify"},
      {"unknown verb", "sing x", 2, "unknown command sing"},
      {"a verb with --help", "keygen --help", 2, "--help goes alone: vorlune-codesign --help"},
      {"an option without its value", "verify " + anchor + " /nonexistent/f --deep", 2, "--deep needs a value"},
      // The rows of verify: each names the option or argument at fault.
      {"verify --deep yes with one file", "verify " + anchor + " --deep yes /nonexistent/f", 2,
       "--deep yes checks a bundle: it needs --bundle and --main, not a FILE"},
      {"verify --deep with another value", "verify " + anchor + " --deep no " + bundle, 2,
       "--deep takes only the value yes, not no"},
      {"verify with an unknown option", "verify " + anchor + " --strict yes /nonexistent/f", 2,
       "verify does not take --strict"},
      {"verify with no anchor", "verify /nonexistent/f", 2, "verify needs at least one --anchor or --anchor-file"},
      {"verify --bundle without --main", "verify " + anchor + " --bundle /nonexistent/B.app", 2,
       "--bundle needs --main"},
      {"verify --main without --bundle", "verify " + anchor + " --main Contents/MacOS/B /nonexistent/f", 2,
       "--main needs --bundle"},
      {"verify a bundle and a file", "verify " + anchor + " " + bundle + " /nonexistent/f", 2,
       "verify takes no FILE with --bundle and --main, but got /nonexistent/f"},
      {"verify with no file", "verify " + anchor, 2, "verify needs one FILE, or --bundle and --main"},
      {"verify with two files", "verify " + anchor + " /nonexistent/f /nonexistent/g", 2,
       "verify takes one FILE, but also got /nonexistent/g"},
      {"verify with two requirements", "verify " + anchor + " --requirement a --requirement b /nonexistent/f", 2,
       "--requirement is given more than once"},
      {"sign with two outputs", "sign --key k --identifier i --team T --output a --output b /nonexistent/f", 2,
       "--output is given more than once"},
      // Every command names an option it does not take, before anything else it finds wrong.
      {"keygen with an unknown option", "keygen " + keys + " --bogus x", 2, "keygen does not take --bogus"},
      {"sign with an unknown option", "sign " + signer + " --bogus x /nonexistent/f", 2, "sign does not take --bogus"},
      {"sign with only an unknown option", "sign --bogus x", 2, "sign does not take --bogus"},
      {"sign with an option of verify", "sign " + signer + " --deep yes " + bundle, 2, "sign does not take --deep"},
      {"strip with an unknown option", "strip --bogus x /nonexistent/f", 2, "strip does not take --bogus"},
      {"show with an unknown option", "show --bogus x /nonexistent/f", 2, "show does not take --bogus"},
      {"show with an option of strip", "show --output /nonexistent/o /nonexistent/f", 2, "show does not take --output"},
      {"an unknown option without its value", "show /nonexistent/f --bogus", 2, "show does not take --bogus"},
      {"strip with two outputs", "strip --output a --output b /nonexistent/f", 2, "--output is given more than once"},
      // keygen
      {"keygen without --private-key", "keygen --public-key /nonexistent/k.pub", 2, "keygen needs --private-key"},
      {"keygen without --public-key", "keygen --private-key /nonexistent/k", 2, "keygen needs --public-key"},
      {"keygen with a file", "keygen " + keys + " /nonexistent/f", 2, "keygen takes no FILE, but got /nonexistent/f"},
      // sign
      {"sign without --key", "sign --identifier app.vorlune.local --team QM7RZK2D4W /nonexistent/f", 2,
       "sign needs --key"},
      {"sign without --identifier", "sign --key /nonexistent/k --team QM7RZK2D4W /nonexistent/f", 2,
       "sign needs --identifier"},
      {"sign without --team", "sign --key /nonexistent/k --identifier app.vorlune.local /nonexistent/f", 2,
       "sign needs --team"},
      {"sign with no file", "sign " + signer, 2, "sign needs one FILE, or --bundle and --main"},
      {"sign with two files", "sign " + signer + " /nonexistent/f /nonexistent/g", 2,
       "sign takes one FILE, but also got /nonexistent/g"},
      {"sign --bundle without --main", "sign " + signer + " --bundle /nonexistent/B.app", 2, "--bundle needs --main"},
      {"sign --main without --bundle", "sign " + signer + " --main Contents/MacOS/B /nonexistent/f", 2,
       "--main needs --bundle"},
      {"sign a bundle and a file", "sign " + signer + " " + bundle + " /nonexistent/f", 2,
       "sign takes no FILE with --bundle and --main, but got /nonexistent/f"},
      {"sign a bundle to an output", "sign " + signer + " " + bundle + " --output /nonexistent/o", 2,
       "--output writes a copy of one FILE: not with --bundle"},
      {"sign a bundle with a resources digest",
       "sign " + signer + " " + bundle + " --resources-sha256 " + std::string(64, '0'), 2,
       "--resources-sha256 comes from the bundle's seal: not with --bundle"},
      // The values are judged after the command line's shape, still before any file is opened.
      {"sign with a bad identifier", "sign --key /nonexistent/k --identifier 'bad id' --team QM7RZK2D4W /nonexistent/f",
       2, "bad identifier"},
      {"sign with a bad resources digest", "sign " + signer + " --resources-sha256 00 /nonexistent/f", 2,
       "bad --resources-sha256"},
      {"verify with a bad anchor", "verify --anchor QM7RZK2D4W=00 /nonexistent/f", 2, "bad anchor"},
      // strip and show
      {"strip with no file", "strip --output /nonexistent/o", 2, "strip needs one FILE"},
      {"strip with two files", "strip /nonexistent/f /nonexistent/g", 2,
       "strip takes one FILE, but also got /nonexistent/g"},
      {"show with no file", "show", 2, "show needs one FILE"},
      {"show with two files", "show /nonexistent/f /nonexistent/g", 2,
       "show takes one FILE, but also got /nonexistent/g"},
  };
  char pattern[] = "/tmp/vorlune-codesign-help-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row overwrites the out and err files, so nothing from the previous row is read.
    const std::string command = std::string(CODESIGN_TOOL) + " " + row.arguments + " >" + (dir / "out").string() +
                                " 2>" + (dir / "err").string();
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), row.status);
    const bool usageOnOutput = row.status == 0;
    std::string usage = readText(dir / (usageOnOutput ? "out" : "err"));
    // The stream that does not carry the usage must be completely empty.
    EXPECT_EQ(readText(dir / (usageOnOutput ? "err" : "out")), "");
    if (!usageOnOutput) {
      // Error output begins with the program name, the message, then the "usage:" line.
      const std::string expected = "vorlune-codesign: " + row.firstLine + "\nusage:\n";
      EXPECT_EQ(usage.substr(0, expected.size()), expected);
    }
    // Checked for both --help and errors, so every usage names each verb and the exit status
    // section.
    for (const char* verb : {"keygen --private-key", "sign --key", "--bundle BUNDLE --main", "strip [--output OUT]",
                             "show FILE", "verify (--anchor", "[--deep yes]", "exit status"}) {
      EXPECT_NE(usage.find(verb), std::string::npos) << verb;
    }
  }
  fs::remove_all(dir);
}

// Control for the rows above: a well-formed command line of each command gets past the usage
// check and fails on the file itself, with status 1 and no usage.
TEST(Tool, AWellFormedCommandLineReachesTheFile) {
  // Each line is well formed, so the run must reach a file under /nonexistent and fail there.
  const std::string anchor = "--anchor QM7RZK2D4W=" + std::string(64, '0');
  const std::string bundle = "--bundle /nonexistent/B.app --main Contents/MacOS/B";
  const std::string signer = "--key /nonexistent/k --identifier app.vorlune.local --team QM7RZK2D4W";
  const std::string commandLines[] = {
      "verify " + anchor + " /nonexistent/f",
      "verify " + anchor + " --anchor OTHERTEAM=" + std::string(64, '1') + " /nonexistent/f",
      "verify " + anchor + " --deep yes " + bundle,
      "keygen --private-key /nonexistent/k --public-key /nonexistent/k.pub",
      "sign " + signer + " /nonexistent/f",
      "sign " + signer + " --output /nonexistent/o --resources-sha256 " + std::string(64, '0') + " /nonexistent/f",
      "sign " + signer + " " + bundle,
      "strip /nonexistent/f",
      "strip --output /nonexistent/o /nonexistent/f",
      "show /nonexistent/f",
  };
  for (const std::string& arguments : commandLines) {
    SCOPED_TRACE(arguments);
    // Both streams are merged, so a usage text printed to either one would be caught.
    const std::string command = std::string(CODESIGN_TOOL) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // pclose returns a wait status, so WEXITSTATUS extracts the tool's status of 1.
    EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 1);
    EXPECT_EQ(output.find("usage:"), std::string::npos) << output;
    // The error names the missing path, which shows the run got past the command-line check to the
    // file itself.
    EXPECT_NE(output.find("/nonexistent/"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace vorlune::platform
