// vorlune-codesign: signs executables with an appended Ed25519 code signature, shows a
// signature, verifies one against trust anchors and a requirement, and makes team keys.
// `vorlune-codesign --help` prints the usage of each verb (kUsageText below). Each command line is
// judged against its command's row in kCommands before any file is opened.
//
// Signing a bundle writes its resource seal (Contents/_CodeSignature/CodeResources) and signs the
// main executable with the seal's digest; sign nested code first, the enclosing bundle last.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/text.h"
#include "common/sha256.h"
#include "platform/codeidentity/bundle_seal.h"
#include "platform/codeidentity/code_identity.h"
#include "platform/files/descriptor_io.h"
#include "platform/keychain/secret_bytes.h"

namespace {

using vorlune::platform::CodeDirectory;
using vorlune::platform::CodeIdentityError;
using vorlune::platform::CodeRequirement;
using vorlune::platform::TrustAnchors;

// Exit status for a bad command line; failed operations return 1 through fail.
constexpr int kUsage = 2;

// Filled by parse without knowing the command; commandLineFault then checks it against the
// command's row in kCommands.
struct CommandLine {
  std::string command;
  // A multimap so that repeats stay countable: entries are ordered by option name, and entries
  // with the same name keep the order they were given in.
  std::multimap<std::string, std::string> options;
  // Every word not starting with "--", in order; the commands use only files[0].
  std::vector<std::string> files;
  // A last word that is an option: reported only after the option itself is known to the command.
  std::optional<std::string> optionWithoutValue;
};

constexpr const char* kUsageText =
    "usage:\n"
    "  vorlune-codesign keygen --private-key FILE --public-key FILE\n"
    "      makes a team key: the private key (a 32-byte Ed25519 seed in hex, mode 0600, never\n"
    "      overwritten) and its public key (64 hex digits, the value of a trust anchor)\n"
    "  vorlune-codesign sign --key FILE --identifier ID --team TEAM [--resources-sha256 HEX] [--output OUT] FILE\n"
    "      signs FILE in place, or writes the signed copy to OUT; an existing signature is replaced\n"
    "  vorlune-codesign sign --key FILE --identifier ID --team TEAM --bundle BUNDLE --main RELATIVE-PATH\n"
    "      seals BUNDLE's files and signs its main executable; sign nested code first, the bundle last\n"
    "  vorlune-codesign strip [--output OUT] FILE\n"
    "      removes the signature from FILE, or writes the unsigned copy to OUT\n"
    "  vorlune-codesign show FILE\n"
    "      prints the signature's identifier, team, content length and digests, and the cdhash\n"
    "  vorlune-codesign verify (--anchor TEAM=HEX | --anchor-file TEAM=FILE)... [--requirement TEXT] FILE\n"
    "  vorlune-codesign verify (--anchor TEAM=HEX | --anchor-file TEAM=FILE)... [--requirement TEXT] [--deep yes]\n"
    "                          --bundle BUNDLE --main RELATIVE-PATH\n"
    "      checks the signature against the anchors' public keys and the requirement\n"
    "      ('anchor apple generic and identifier \"ID\" and certificate leaf[subject.OU] = \"TEAM\"');\n"
    "      --deep yes also checks every nested bundle and executable\n"
    "exit status: 0 success, 1 not validly signed (verify) or the operation failed, 2 bad command line\n";

int usage(const std::string& why) {
  std::cerr << "vorlune-codesign: " << why << "\n" << kUsageText;
  return kUsage;
}

int fail(const std::string& why) {
  std::cerr << "vorlune-codesign: " << why << "\n";
  return 1;
}

// Every option takes a value. Which options a command takes, and how often, is for
// commandLineFault to judge.
std::variant<CommandLine, std::string> parse(int argc, char** argv) {
  // Any word starting with "--" is an option whose value is the next word, even when that word
  // also starts with "--": "--output --team" gives --output the value "--team". A trailing option
  // gets an empty value and is recorded in optionWithoutValue.
  if (argc < 2) return std::string("a command is needed: keygen, sign, strip, show or verify");
  CommandLine c;
  c.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--", 0) == 0) {
      // --help after a command is refused here; main accepts it only as the sole argument.
      if (word == "--help") return std::string("--help goes alone: vorlune-codesign --help");
      if (i + 1 >= argc) {
        c.options.emplace(word, "");
        c.optionWithoutValue = word;
        break;
      }
      c.options.emplace(word, argv[++i]);
    } else {
      c.files.push_back(word);
    }
  }
  return c;
}

// Returns nullopt both when the option is absent and when it is repeated. Commands run only after
// optionNameFault has refused repeats of non-repeatable options, so for them nullopt means absent.
std::optional<std::string> single(const CommandLine& c, const std::string& name) {
  if (c.options.count(name) != 1) return std::nullopt;
  return c.options.find(name)->second;
}

// The whole file is read into memory; bad() catches a read error that stopped the copy partway.
std::optional<std::vector<std::uint8_t>> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// One line of lower-case hex of `bytes` length.
std::optional<std::vector<std::uint8_t>> readHexFile(const std::string& path, std::size_t bytes) {
  // Both the raw bytes and the text copy are wiped because they may hold a private seed. One
  // trailing newline is allowed, so a 32-byte key is 64 digits with an optional "\n", as keygen
  // writes it.
  auto content = readFile(path);
  if (!content) return std::nullopt;
  std::string text(content->begin(), content->end());
  vorlune::platform::wipe(content->data(), content->size());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  auto decoded = vorlune::is_lower_hex(text, bytes * 2) ? vorlune::from_lower_hex(text) : std::nullopt;
  vorlune::platform::wipe(text.data(), text.size());
  return decoded;
}

// Writes beside the target and renames over it, so a failure never leaves a half-written file.
bool writeFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes, mode_t mode) {
  // The temporary name sits in the target's directory and carries the process id. O_EXCL refuses
  // an existing file of that name and O_NOFOLLOW refuses a symlink.
  const std::string temp = path + ".codesign-" + std::to_string(getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = static_cast<bool>(vorlune::platform::writeAll(fd, bytes));
  // The final mode is set and the data synced before the rename, so the file appears under its
  // name already complete.
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // close is evaluated first, so the descriptor is closed even when ok is already false.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // Falls back to 0755 when stat fails; the 07777 mask keeps the permission bits together with the
  // setuid, setgid and sticky bits.
  if (::stat(path.c_str(), &st) != 0) return 0755;
  return st.st_mode & 07777;
}

// Both path options are present, because the keygen row of kCommands needs each one. The seed is
// wiped as soon as its hex form exists, and the hex once it has been written.
int keygen(const CommandLine& c) {
  auto privatePath = single(c, "--private-key");
  auto publicPath = single(c, "--public-key");
  std::array<std::uint8_t, 32> seed{};
  if (RAND_priv_bytes(seed.data(), seed.size()) != 1) return fail("no random bytes");
  auto publicKey = vorlune::platform::ed25519PublicKey(seed);
  std::string seedHex = vorlune::to_hex(seed) + "\n";
  vorlune::platform::wipe(seed.data(), seed.size());
  if (!publicKey) return fail("key generation failed");
  // O_EXCL makes an existing private key file an error instead of overwriting it. The key is
  // written directly into a new 0600 file, not through writeFileAtomically.
  const int fd = ::open(privatePath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A short write counts as failure.
  bool ok = fd >= 0 && ::write(fd, seedHex.data(), seedHex.size()) == static_cast<ssize_t>(seedHex.size());
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  vorlune::platform::wipe(seedHex.data(), seedHex.size());
  if (!ok) return fail("cannot write a new private key file at " + *privatePath);
  // Written only after the private key file succeeded, atomically and with mode 0644.
  std::string publicHex = vorlune::to_hex(*publicKey) + "\n";
  if (!writeFileAtomically(*publicPath, std::vector<std::uint8_t>(publicHex.begin(), publicHex.end()), 0644)) {
    return fail("cannot write " + *publicPath);
  }
  return 0;
}

// --key, --identifier and --team are required by kCommands. fileFault allows either both --bundle
// and --main or exactly one FILE, so each dereference below has a value.
int sign(const CommandLine& c) {
  auto keyPath = single(c, "--key");
  auto identifier = single(c, "--identifier");
  auto team = single(c, "--team");
  const auto bundle = single(c, "--bundle");
  const auto mainPath = single(c, "--main");
  const bool bundleMode = bundle.has_value() || mainPath.has_value();
  const std::string target = bundleMode ? *bundle + "/" + *mainPath : c.files[0];
  CodeDirectory fields;
  fields.identifier = *identifier;
  fields.team = *team;
  if (!vorlune::platform::isValidIdentifier(*identifier)) return usage("bad identifier");
  if (!vorlune::platform::isValidTeam(*team)) return usage("bad team");
  // Only reachable in file form, since notWithBundle refuses it with --bundle. Exactly 64
  // lower-case hex digits become the 32-byte digest.
  if (auto resources = single(c, "--resources-sha256")) {
    auto bytes = vorlune::is_lower_hex(*resources, 64) ? vorlune::from_lower_hex(*resources) : std::nullopt;
    if (!bytes) return usage("bad --resources-sha256");
    std::array<std::uint8_t, 32> r{};
    std::copy(bytes->begin(), bytes->end(), r.begin());
    fields.resourcesSha256 = r;
  }
  if (bundleMode) {
    CodeIdentityError error{};
    // The seal is computed and written first; its SHA-256 then becomes resourcesSha256, so the
    // executable's signature covers the sealed files.
    auto seal = vorlune::platform::computeResourceSeal(*bundle, *mainPath, &error);
    if (!seal) return fail(*bundle + ": " + std::string(vorlune::platform::errorText(error)));
    const std::string folder = *bundle + "/Contents/_CodeSignature";
    // EEXIST is tolerated so that signing again reuses the folder.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return fail("cannot create " + folder);
    if (!writeFileAtomically(*bundle + "/" + vorlune::platform::kResourceSealPath,
                             std::vector<std::uint8_t>(seal->begin(), seal->end()), 0644)) {
      return fail("cannot write the resource seal of " + *bundle);
    }
    const auto digest = vorlune::sha256(*seal);
    std::array<std::uint8_t, 32> r{};
    std::copy(digest.begin(), digest.end(), r.begin());
    fields.resourcesSha256 = r;
  }
  // The seed is wiped on the failed-read path as well as after signing.
  auto seed = readHexFile(*keyPath, 32);
  if (!seed) return fail("cannot read the private key " + *keyPath);
  auto content = readFile(target);
  if (!content) {
    vorlune::platform::wipe(seed->data(), seed->size());
    return fail("cannot read " + target);
  }
  auto signedBytes =
      vorlune::platform::signContent(*content, fields, std::span<const std::uint8_t, 32>(seed->data(), 32));
  vorlune::platform::wipe(seed->data(), seed->size());
  if (!signedBytes) return fail("cannot sign " + target + " (malformed existing signature?)");
  // Without --output the target is replaced in place; either way the written file keeps the
  // target's mode bits.
  const std::string output = single(c, "--output").value_or(target);
  if (!writeFileAtomically(output, *signedBytes, modeOf(target))) return fail("cannot write " + output);
  return 0;
}

int strip(const CommandLine& c) {
  auto content = readFile(c.files[0]);
  if (!content) return fail("cannot read " + c.files[0]);
  // Failure here means the appended signature trailer could not be parsed. Without --output the
  // file is rewritten in place with its own mode.
  auto body = vorlune::platform::unsignedContent(*content);
  if (!body) return fail("malformed signature trailer in " + c.files[0]);
  const std::string output = single(c, "--output").value_or(c.files[0]);
  if (!writeFileAtomically(output, std::vector<std::uint8_t>(body->begin(), body->end()), modeOf(c.files[0]))) {
    return fail("cannot write " + output);
  }
  return 0;
}

int show(const CommandLine& c) {
  const int fd = ::open(c.files[0].c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + c.files[0]);
  CodeIdentityError error{};
  // The descriptor is closed before the result is checked, on both outcomes.
  auto info = vorlune::platform::readSignature(fd, &error);
  ::close(fd);
  if (!info) return fail(std::string(vorlune::platform::errorText(error)));
  // Prints key=value lines; the resources-sha256 line appears only when the code directory carries
  // one.
  std::cout << "identifier=" << info->directory.identifier << "\nteam=" << info->directory.team
            << "\ncontent-length=" << info->directory.contentLength
            << "\ncontent-sha256=" << vorlune::to_hex(info->directory.contentSha256);
  if (info->directory.resourcesSha256)
    std::cout << "\nresources-sha256=" << vorlune::to_hex(*info->directory.resourcesSha256);
  std::cout << "\ncdhash=" << vorlune::to_hex(info->cdhash) << "\n";
  return 0;
}

int verify(const CommandLine& c) {
  // Anchors from both options are joined into one comma-separated TEAM=HEX list, with an
  // --anchor-file key read as 64 hex digits and rewritten in that form. The multimap is ordered by
  // name, so every --anchor comes before any --anchor-file: "--anchor-file A=a.key --anchor B=HEX"
  // gives "B=HEX,A=" followed by a.key's digits.
  const auto bundle = single(c, "--bundle");
  const auto mainPath = single(c, "--main");
  const bool bundleMode = bundle.has_value() || mainPath.has_value();
  const auto deep = single(c, "--deep");
  std::string anchorText;
  for (const auto& [name, value] : c.options) {
    if (name != "--anchor" && name != "--anchor-file") continue;
    std::string entry = value;
    if (name == "--anchor-file") {
      const auto equals = value.find('=');
      // Splits at the first '=': the team is before it and the key file path after it.
      if (equals == std::string::npos) return usage("--anchor-file wants TEAM=FILE");
      auto key = readHexFile(value.substr(equals + 1), 32);
      if (!key) return fail("cannot read anchor " + value.substr(equals + 1));
      entry = value.substr(0, equals) + "=" + vorlune::to_hex(*key);
    }
    anchorText += (anchorText.empty() ? "" : ",") + entry;
  }
  auto anchors = TrustAnchors::parse(anchorText);
  if (!anchors) return usage("bad anchor");
  std::optional<CodeRequirement> requirement;
  if (auto text = single(c, "--requirement")) {
    requirement = CodeRequirement::parse(*text);
    if (!requirement) return usage("unsupported requirement");
  }
  CodeIdentityError error{};
  std::optional<vorlune::platform::CodeIdentity> identity;
  const std::string subject = bundleMode ? *bundle : c.files[0];
  if (bundleMode) {
    // deep.has_value() is enough, because optionPresenceFault accepts only the value "yes" and
    // fileFault allows --deep only in bundle form.
    identity = vorlune::platform::bundleIdentity(*bundle, *mainPath, *anchors, requirement, deep.has_value(), &error);
  } else {
    const int fd = ::open(c.files[0].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + c.files[0]);
    identity = vorlune::platform::staticIdentity(fd, *anchors, requirement, &error);
    ::close(fd);
  }
  // An invalid signature returns 1 together with the checker's error text.
  if (!identity) return fail(subject + ": " + std::string(vorlune::platform::errorText(error)));
  std::cout << subject << ": valid, identifier=" << identity->identifier << " team=" << identity->team
            << " cdhash=" << vorlune::to_hex(identity->cdhash) << "\n";
  return 0;
}

// Which FILE arguments a command takes; a bundle is named by --bundle and --main instead.
enum class Files { none, one, oneOrBundle };

// An option that belongs to one form of sign or verify only, and the line that says why.
struct FormBoundOption {
  std::string name;
  // Printed through usage, so the tool exits with status 2.
  std::string fault;
};

// What a well-formed command line of one command looks like.
struct Command {
  std::string name;
  // Called only after commandLineFault has found nothing wrong.
  int (*run)(const CommandLine&);
  // Any option not listed here is refused by name.
  std::vector<std::string> takes = {};
  // Only these may be given twice: a second --output or --requirement is refused rather than one
  // of the two quietly dropped (a dropped --requirement would accept any identifier).
  std::vector<std::string> repeatable = {};
  std::vector<std::vector<std::string>> needs = {};                 // at least one option of each group
  std::vector<std::pair<std::string, std::string>> onlyValue = {};  // an option and the one value it takes
  // Has no default, so every row of kCommands must set it.
  Files files;
  // notWithBundle is checked only in bundle form, onlyWithBundle only in file form.
  std::vector<FormBoundOption> notWithBundle = {};
  std::vector<FormBoundOption> onlyWithBundle = {};
};

// Designated initializers must follow Command's member order; members a row leaves out take their
// empty defaults.
const Command kCommands[] = {
    {.name = "keygen",
     .run = keygen,
     .takes = {"--private-key", "--public-key"},
     .needs = {{"--private-key"}, {"--public-key"}},
     .files = Files::none},
    {.name = "sign",
     .run = sign,
     .takes = {"--key", "--identifier", "--team", "--resources-sha256", "--output", "--bundle", "--main"},
     .needs = {{"--key"}, {"--identifier"}, {"--team"}},
     .files = Files::oneOrBundle,
     .notWithBundle = {{"--output", "--output writes a copy of one FILE: not with --bundle"},
                       {"--resources-sha256", "--resources-sha256 comes from the bundle's seal: not with --bundle"}}},
    {.name = "strip", .run = strip, .takes = {"--output"}, .files = Files::one},
    {.name = "show", .run = show, .files = Files::one},
    {.name = "verify",
     .run = verify,
     .takes = {"--anchor", "--anchor-file", "--requirement", "--bundle", "--main", "--deep"},
     .repeatable = {"--anchor", "--anchor-file"},
     .needs = {{"--anchor", "--anchor-file"}},
     .onlyValue = {{"--deep", "yes"}},
     .files = Files::oneOrBundle,
     .onlyWithBundle = {{"--deep", "--deep yes checks a bundle: it needs --bundle and --main, not a FILE"}}},
};

// Exact, case-sensitive match on the command word.
const Command* findCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Example: {"--anchor", "--anchor-file"} gives "at least one --anchor or --anchor-file".
std::string needsText(const std::vector<std::string>& group) {
  if (group.size() == 1) return group[0];
  std::string text = "at least one " + group[0];
  for (std::size_t i = 1; i < group.size(); ++i) text += " or " + group[i];
  return text;
}

// An option the command does not take is named first, before anything it lacks.
std::optional<std::string> optionNameFault(const Command& command, const CommandLine& c) {
  // Options are visited in name order, so the first unknown one alphabetically is reported.
  // Checking names before optionWithoutValue reports a trailing unknown option as unknown, not as
  // lacking a value.
  for (const auto& [name, value] : c.options) {
    if (!contains(command.takes, name)) return command.name + " does not take " + name;
  }
  if (c.optionWithoutValue) return *c.optionWithoutValue + " needs a value";
  for (const auto& [name, value] : c.options) {
    // Checked per entry, so a repeat is reported when its name is first met.
    if (c.options.count(name) > 1 && !contains(command.repeatable, name)) return name + " is given more than once";
  }
  return std::nullopt;
}

// Required groups are checked before fixed values. single is exact here because repeats were
// refused by optionNameFault.
std::optional<std::string> optionPresenceFault(const Command& command, const CommandLine& c) {
  for (const auto& group : command.needs) {
    if (std::none_of(group.begin(), group.end(), [&](const std::string& name) { return c.options.count(name); })) {
      return command.name + " needs " + needsText(group);
    }
  }
  for (const auto& [name, only] : command.onlyValue) {
    const auto value = single(c, name);
    if (value && *value != only) return name + " takes only the value " + only + ", not " + *value;
  }
  return std::nullopt;
}

// Reports the first match in the list's order, not the command line's.
std::optional<std::string> firstGiven(const CommandLine& c, const std::vector<FormBoundOption>& options) {
  for (const FormBoundOption& option : options) {
    if (c.options.count(option.name) != 0) return option.fault;
  }
  return std::nullopt;
}

std::optional<std::string> bundleFormFault(const Command& command, const CommandLine& c) {
  if (!c.files.empty()) return command.name + " takes no FILE with --bundle and --main, but got " + c.files[0];
  return firstGiven(c, command.notWithBundle);
}

std::optional<std::string> fileFault(const Command& command, const CommandLine& c) {
  if (command.files == Files::none) {
    if (!c.files.empty()) return command.name + " takes no FILE, but got " + c.files[0];
    return std::nullopt;
  }
  // --bundle and --main must come together; with both, the bundle form's rules apply, and without
  // them, the file form's rules apply.
  if (command.files == Files::oneOrBundle) {
    const bool bundle = c.options.count("--bundle") != 0;
    const bool mainPath = c.options.count("--main") != 0;
    if (bundle != mainPath) return bundle ? "--bundle needs --main" : "--main needs --bundle";
    if (bundle) return bundleFormFault(command, c);
    if (auto fault = firstGiven(c, command.onlyWithBundle)) return fault;
  }
  // Reached by Files::one commands and by the file form of Files::oneOrBundle.
  if (c.files.empty()) {
    return command.name + " needs one FILE" + (command.files == Files::oneOrBundle ? ", or --bundle and --main" : "");
  }
  if (c.files.size() > 1) return command.name + " takes one FILE, but also got " + c.files[1];
  return std::nullopt;
}

// The first thing wrong with a command line, naming the option or argument at fault. The values
// themselves (identifier, team, digest, anchors) are each command's to judge.
std::optional<std::string> commandLineFault(const Command& command, const CommandLine& c) {
  // Unknown, valueless and repeated options come first, then missing or wrongly valued ones, then
  // FILE arguments.
  if (auto fault = optionNameFault(command, c)) return fault;
  if (auto fault = optionPresenceFault(command, c)) return fault;
  return fileFault(command, c);
}

}  // namespace

int main(int argc, char** argv) {
  // --help is honoured only as the sole argument, and a failed flush of the usage text gives
  // status 1.
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::cout << kUsageText;
    return std::cout.flush() ? 0 : 1;
  }
  auto parsed = parse(argc, argv);
  if (auto* why = std::get_if<std::string>(&parsed)) return usage(*why);
  const auto& c = std::get<CommandLine>(parsed);
  const Command* command = findCommand(c.command);
  if (command == nullptr) return usage("unknown command " + c.command);
  if (auto fault = commandLineFault(*command, c)) return usage(*fault);
  // The command's own status: 0, 1, or 2 when it refuses a value through usage.
  return command->run(c);
}
