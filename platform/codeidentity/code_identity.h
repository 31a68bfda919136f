#pragma once
// Code identity: who signed an executable, under which identifier and team, and whether the
// bytes are still the ones signed.
//
// A signed file is `content || blob || "VLCSIG01" || u32 big-endian blob length`, where the
// blob is a code directory text followed by a 64-byte Ed25519 signature over that text. The
// code directory names the identifier, the team, the content's length and SHA-256 (and, for a
// bundle's main executable, the digest of the bundle's resource seal). The cdhash is the
// SHA-256 of the code directory. Trust comes from anchors: one Ed25519 public key per team.
//
// Limits: no certificate chain, no revocation, no checks of pages at run time; a process of
// the same user can still change another of its processes.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/pinned_process.h"

namespace vorlune::platform {

enum class CodeIdentityError {
  unsigned_,               // no signature trailer
  malformed,               // trailer, blob or code directory not in the fixed form
  lengthMismatch,          // the length fields disagree with the file
  untrustedTeam,           // no anchor for the team the signature claims
  badSignature,            // the signature does not verify with the team's anchor
  contentMismatch,         // the content is not what was signed
  requirementNotMet,       // valid, but another identifier or team than required
  ioFailure,               // the file could not be read, or changed while it was read
  processGone,             // the process ended or was replaced during the check
  resourcesModified,       // a bundle's files differ from its resource seal, or the seal is missing
  nestedCodeInvalid,       // deep validation: nested code unsigned, invalid or of another team
  changedSinceValidation,  // the file is no longer the one a validation hashed
};

std::string_view errorText(CodeIdentityError error);

inline constexpr std::string_view kTrailerMagic = "VLCSIG01";
inline constexpr std::size_t kTrailerSize = 12;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kMaxCodeDirectory = 4096;

struct CodeDirectory {
  std::string identifier;
  std::string team;
  std::uint64_t contentLength = 0;
  std::array<std::uint8_t, 32> contentSha256{};
  std::optional<std::array<std::uint8_t, 32>> resourcesSha256;

  std::string render() const;
  // Strict: the fixed first line, the fields in their order, each ended by one line feed.
  static std::optional<CodeDirectory> parse(std::string_view text);
};

bool isValidIdentifier(std::string_view identifier);
bool isValidTeam(std::string_view team);

struct CodeIdentity {
  std::string identifier;
  std::string team;
  std::vector<std::uint8_t> cdhash;  // 32 bytes
};

// Identifier and team a signature must carry.
struct CodeRequirement {
  std::string identifier;
  std::string team;

  // `anchor apple generic and identifier "X" and certificate leaf[subject.OU] = "T"`: the only
  // form accepted; "anchor apple generic" means "signed by a trusted anchor".
  static std::optional<CodeRequirement> parse(std::string_view text);
  std::string text() const;
};

// Team identifier -> Ed25519 public key (32 bytes).
class TrustAnchors {
 public:
  // "TEAM=64 hex digits" entries separated by commas; an empty text trusts nobody.
  static std::optional<TrustAnchors> parse(std::string_view text);
  void add(std::string team, std::array<std::uint8_t, 32> publicKey) { anchors_[std::move(team)] = publicKey; }
  const std::array<std::uint8_t, 32>* find(std::string_view team) const;

 private:
  std::map<std::string, std::array<std::uint8_t, 32>, std::less<>> anchors_;
};

// What the signature of a file says, read without any validation (for display).
struct SignatureInfo {
  CodeDirectory directory;
  std::vector<std::uint8_t> cdhash;
  std::uint64_t blobOffset = 0;  // where the content ends
};
std::optional<SignatureInfo> readSignature(int fd, CodeIdentityError* error);

// Static validity of the file open at `fd`: strict parse, length fields against the file's
// size, signature against the team's anchor, content hashed through the descriptor, then the
// requirement (when given).
std::optional<CodeIdentity> staticIdentity(int fd, const TrustAnchors& anchors,
                                           const std::optional<CodeRequirement>& requirement, CodeIdentityError* error);

// Dynamic validity of a running process: static validity of the file it was started from
// (reached through its pinned /proc entry), and the process is still the one pinned, with the
// same start time as `expected` when given.
std::optional<CodeIdentity> dynamicIdentity(const PinnedProcess& process, const TrustAnchors& anchors,
                                            const std::optional<CodeRequirement>& requirement,
                                            CodeIdentityError* error);

// The status of a file at the moment its content was hashed and found to be the signed one.
struct ValidatedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint64_t links = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;
  friend bool operator==(const ValidatedFile&, const ValidatedFile&) = default;
};

// A dynamic validity check kept for later: the identity found, the executable file's status
// while it was hashed, and the process's start time.
struct DynamicValidation {
  CodeIdentity identity;
  ValidatedFile file;
  std::uint64_t startTime = 0;
};

// dynamicIdentity, keeping what is needed to ask later whether it still holds.
std::optional<DynamicValidation> validateDynamic(const PinnedProcess& process, const TrustAnchors& anchors,
                                                 const std::optional<CodeRequirement>& requirement,
                                                 CodeIdentityError* error);

// Whether a kept dynamic validation still holds, without hashing the content again: the process
// is still the one validated (same start time) and the file it runs is still the file that was
// hashed (device, inode, size, mode, owner, link count, modification and status-change times all
// unchanged; any write or replacement moves the status-change time) and carries the same code
// directory (same cdhash). Only the signature trailer is read.
bool stillValidated(const PinnedProcess& process, const DynamicValidation& validation, CodeIdentityError* error);
// The same for a caller that read the process's record itself for the check under way: that
// reading stands for the process (its start time), and only the file is looked at again.
bool stillValidated(const PinnedProcess& process, const ProcessRecord& record, const DynamicValidation& validation,
                    CodeIdentityError* error);

// Signing, for the tool and for tests. `seed` is the 32-byte Ed25519 private key. Any
// signature already on `content` is replaced.
std::optional<std::vector<std::uint8_t>> signContent(std::span<const std::uint8_t> content, const CodeDirectory& fields,
                                                     std::span<const std::uint8_t, 32> seed);
// The content without its signature (the bytes unchanged when there is none, nullopt when
// the trailer is malformed).
std::optional<std::span<const std::uint8_t>> unsignedContent(std::span<const std::uint8_t> file);
// Plain Ed25519 (no pre-hashing, no context): true when `signature` signs `message` with `publicKey`;
// a key that is not a valid point, or a signature of another length, gives false.
bool verifyEd25519(const std::array<std::uint8_t, 32>& publicKey, std::string_view message,
                   std::span<const std::uint8_t> signature);
// The signature of `message` with the 32-byte private key `seed`.
std::optional<std::array<std::uint8_t, 64>> signEd25519(std::string_view message,
                                                        std::span<const std::uint8_t, 32> seed);
// The public key of an Ed25519 seed.
std::optional<std::array<std::uint8_t, 32>> ed25519PublicKey(std::span<const std::uint8_t, 32> seed);

}  // namespace vorlune::platform
