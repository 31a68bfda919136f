/*
 * Reads, checks and writes signed files laid out as content, then a code directory text and its
 * 64-byte Ed25519 signature, then a 12-byte trailer of magic and big-endian blob length.
 * parseTrailer finds and strictly parses the blob through a descriptor without reading the
 * content. validateFile adds the anchor lookup, the signature check, a streamed content hash and a
 * comparison of fstat before and after hashing; staticIdentity and validateDynamic wrap it.
 * validateDynamic keeps the file's status and cdhash so that stillValidated can later confirm the
 * same file and directory by reading only the trailer again. signContent builds the layout that
 * parseTrailer takes apart, with OpenSSL doing the Ed25519 work.
 */
#include "platform/codeidentity/code_identity.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/text.h"
#include "common/sha256.h"
#include "platform/files/descriptor_io.h"

namespace vorlune::platform {

namespace {

// First line of every code directory: render writes it first, and parse rejects any text whose
// first line differs.
constexpr std::string_view kFormatLine = "vorlune-code-directory-v1";
// Requirement text is head + identifier + middle + team + closing quote; CodeRequirement::parse
// splits on these two fixed pieces and text() joins them back.
constexpr std::string_view kRequirementHead = "anchor apple generic and identifier \"";
constexpr std::string_view kRequirementMiddle = "\" and certificate leaf[subject.OU] = \"";

// Copies a digest into the fixed array type CodeDirectory uses, so hash results can be compared
// with contentSha256 by ==.
std::array<std::uint8_t, 32> toArray(const Sha256Digest& d) {
  std::array<std::uint8_t, 32> a{};
  std::copy(d.begin(), d.end(), a.begin());
  return a;
}

// Fills `out` only when the text is accepted and decodes to exactly 32 bytes; on any failure `out`
// keeps its old value.
bool fromHex32(std::string_view text, std::array<std::uint8_t, 32>* out) {
  if (!is_lower_hex(text, 64)) return false;
  auto bytes = from_lower_hex(text);
  if (!bytes || bytes->size() != 32) return false;
  std::copy(bytes->begin(), bytes->end(), out->begin());
  return true;
}

// Most significant byte first; e.g. bytes 00 00 01 10 give 272.
std::uint32_t readBigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// Result of parseTrailer: the exact code directory bytes (the signed text and the cdhash input),
// its parsed fields, the raw signature, where the content ends (the blob's offset), and the fstat
// taken before any reading so validateFile can compare it after hashing.
struct Parsed {
  std::string directoryText;
  CodeDirectory directory;
  std::vector<std::uint8_t> signature;
  std::uint64_t contentLength = 0;
  struct stat st {};
};

// Reads and parses the trailer and blob through `fd`; the content itself is not read.
std::optional<Parsed> parseTrailer(int fd, CodeIdentityError* error) {
  Parsed p;
  // Only regular files go on; a directory, pipe or device fails as ioFailure before anything is
  // read.
  if (::fstat(fd, &p.st) != 0 || !S_ISREG(p.st.st_mode)) {
    *error = CodeIdentityError::ioFailure;
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(p.st.st_size);
  std::uint8_t trailer[kTrailerSize];
  // The trailer is the file's last 12 bytes; a file shorter than that, or one without the magic
  // there, is reported as unsigned rather than malformed.
  if (size < kTrailerSize || !readExactAt(fd, trailer, size - kTrailerSize) ||
      std::memcmp(trailer, kTrailerMagic.data(), kTrailerMagic.size()) != 0) {
    *error = CodeIdentityError::unsigned_;
    return std::nullopt;
  }
  // The blob length follows the 8 magic bytes of the trailer.
  const std::uint64_t blobLength = readBigEndian32(trailer + 8);
  // The blob must hold the 64-byte signature plus at least one byte of directory text, at most
  // kMaxCodeDirectory bytes of text, and fit before the trailer; e.g. a 10,000-byte file with blob
  // length 200 puts the blob at offset 9,788 and the content in bytes 0 to 9,787.
  if (blobLength <= kSignatureSize || blobLength > kSignatureSize + kMaxCodeDirectory ||
      blobLength > size - kTrailerSize) {
    *error = CodeIdentityError::lengthMismatch;
    return std::nullopt;
  }
  std::vector<std::uint8_t> blob(blobLength);
  const std::uint64_t blobOffset = size - kTrailerSize - blobLength;
  if (!readExactAt(fd, blob, blobOffset)) {
    *error = CodeIdentityError::ioFailure;
    return std::nullopt;
  }
  // Everything but the blob's last 64 bytes is the directory text; those 64 bytes are the
  // signature.
  p.directoryText.assign(reinterpret_cast<const char*>(blob.data()), blob.size() - kSignatureSize);
  p.signature.assign(blob.end() - kSignatureSize, blob.end());
  auto directory = CodeDirectory::parse(p.directoryText);
  if (!directory) {
    *error = CodeIdentityError::malformed;
    return std::nullopt;
  }
  // The signed content length must equal the blob's offset, so no bytes can lie between the hashed
  // content and the blob.
  if (directory->contentLength != blobOffset) {
    *error = CodeIdentityError::lengthMismatch;
    return std::nullopt;
  }
  p.directory = std::move(*directory);
  p.contentLength = blobOffset;
  return p;
}

// Same file (device, inode) with the same size and the same modification and status-change times
// to the nanosecond; any change between the two fstat calls that moves these fields fails the
// check.
bool sameFileState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Snapshot kept in DynamicValidation; besides what sameFileState compares it holds mode, owner and
// link count, and sameValidatedFile compares every field through the defaulted ==.
ValidatedFile validatedFile(const struct stat& st) {
  return ValidatedFile{static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::uint64_t>(st.st_size),
                       st.st_mode,
                       st.st_uid,
                       static_cast<std::uint64_t>(st.st_nlink),
                       st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec,
                       st.st_ctim.tv_sec,
                       st.st_ctim.tv_nsec};
}

// SHA-256 of the directory text exactly as stored in the file, not of a re-rendering, so the
// cdhash names the signed bytes themselves.
std::vector<std::uint8_t> cdhashOf(const Parsed& parsed) {
  const auto digest = sha256(parsed.directoryText);
  return std::vector<std::uint8_t>(digest.begin(), digest.end());
}

}  // namespace

// The switch has no default; the final return covers values outside the enumerators.
std::string_view errorText(CodeIdentityError error) {
  switch (error) {
    case CodeIdentityError::unsigned_:
      return "code object is not signed";
    case CodeIdentityError::malformed:
      return "code signature is malformed";
    case CodeIdentityError::lengthMismatch:
      return "code signature lengths disagree with the file";
    case CodeIdentityError::untrustedTeam:
      return "no trust anchor for the signing team";
    case CodeIdentityError::badSignature:
      return "code signature does not verify";
    case CodeIdentityError::contentMismatch:
      return "code content was modified after signing";
    case CodeIdentityError::requirementNotMet:
      return "code does not satisfy the requirement";
    case CodeIdentityError::ioFailure:
      return "code object could not be read";
    case CodeIdentityError::processGone:
      return "process is no longer the one checked";
    case CodeIdentityError::resourcesModified:
      return "bundle resources do not match the resource seal";
    case CodeIdentityError::nestedCodeInvalid:
      return "nested code is not validly signed by the same team";
    case CodeIdentityError::changedSinceValidation:
      return "code object changed since it was validated";
  }
  return "unknown code identity error";
}

// 1 to 128 ASCII letters, digits, '.', '-' or '_'; e.g. "tool.helper-2_x" passes, while a space,
// quote or '=' fails.
bool isValidIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// 1 to 32 uppercase ASCII letters or digits; "AB12" passes, "ab12" fails.
bool isValidTeam(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Fields in the fixed order parse expects, each ended by one line feed; the resources line is
// written only when a digest is set.
std::string CodeDirectory::render() const {
  std::string out(kFormatLine);
  out += "\nidentifier=" + identifier + "\nteam=" + team + "\ncontent-length=" + std::to_string(contentLength) +
         "\ncontent-sha256=" + to_hex(contentSha256) + "\n";
  if (resourcesSha256) out += "resources-sha256=" + to_hex(*resourcesSha256) + "\n";
  return out;
}

std::optional<CodeDirectory> CodeDirectory::parse(std::string_view text) {
  // Requiring a final line feed means every find below succeeds and the split gives one element
  // per line with no empty trailing element.
  if (text.size() > kMaxCodeDirectory || text.empty() || text.back() != '\n') return std::nullopt;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Five lines, or six when the resources digest is present.
  if ((lines.size() != 5 && lines.size() != 6) || lines[0] != kFormatLine) return std::nullopt;
  // Line i must start with the name followed directly by '='; the rest is returned and may be
  // empty, which the field checks below then reject.
  auto value = [&](std::size_t i, std::string_view name) -> std::optional<std::string_view> {
    const auto& l = lines[i];
    if (l.size() <= name.size() || l.substr(0, name.size()) != name || l[name.size()] != '=') return std::nullopt;
    return l.substr(name.size() + 1);
  };
  CodeDirectory d;
  auto identifier = value(1, "identifier");
  auto team = value(2, "team");
  auto length = value(3, "content-length");
  auto digest = value(4, "content-sha256");
  if (!identifier || !team || !length || !digest || !isValidIdentifier(*identifier) || !isValidTeam(*team)) {
    return std::nullopt;
  }
  d.identifier = std::string(*identifier);
  d.team = std::string(*team);
  // Only canonical decimal: not empty, no leading zero except "0" itself, at most 19 digits, so
  // the value fits in 64 bits; e.g. "0" and "4096" pass, "007" fails.
  if (length->empty() || length->size() > 19 || ((*length)[0] == '0' && length->size() > 1)) return std::nullopt;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), d.contentLength);
  // from_chars must consume the whole value, so "12a" or a sign fails.
  if (ec != std::errc() || end != length->data() + length->size()) return std::nullopt;
  if (!fromHex32(*digest, &d.contentSha256)) return std::nullopt;
  // A sixth line must be the resources digest; any other sixth line rejects the directory.
  if (lines.size() == 6) {
    auto resources = value(5, "resources-sha256");
    std::array<std::uint8_t, 32> r{};
    if (!resources || !fromHex32(*resources, &r)) return std::nullopt;
    d.resourcesSha256 = r;
  }
  return d;
}

// Identifier is everything up to the first occurrence of the middle piece; the rest must be the
// team and one closing quote, e.g. head + "app.x" + middle + "TEAM1" + quote gives identifier
// app.x and team TEAM1.
std::optional<CodeRequirement> CodeRequirement::parse(std::string_view text) {
  if (text.substr(0, kRequirementHead.size()) != kRequirementHead) return std::nullopt;
  text.remove_prefix(kRequirementHead.size());
  const auto middle = text.find(kRequirementMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  CodeRequirement r{std::string(text.substr(0, middle)), {}};
  text.remove_prefix(middle + kRequirementMiddle.size());
  // At least one team character plus the closing quote.
  if (text.size() < 2 || text.back() != '"') return std::nullopt;
  r.team = std::string(text.substr(0, text.size() - 1));
  if (!isValidIdentifier(r.identifier) || !isValidTeam(r.team)) return std::nullopt;
  return r;
}

std::string CodeRequirement::text() const {
  return std::string(kRequirementHead) + identifier + std::string(kRequirementMiddle) + team + "\"";
}

// Entries split on commas, each entry on its first '='; a later entry for a team replaces the
// earlier key through add. An empty text gives no anchors; an empty entry fails for lack of '=',
// and a trailing comma as in "T1=<64 hex>," fails by the check after add.
std::optional<TrustAnchors> TrustAnchors::parse(std::string_view text) {
  TrustAnchors anchors;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    const auto team = entry.substr(0, equals);
    if (!isValidTeam(team) || !fromHex32(entry.substr(equals + 1), &key)) return std::nullopt;
    anchors.add(std::string(team), key);
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;
  }
  return anchors;
}

// The transparent comparator lets a string_view look up without building a string; the pointer
// refers into this object's map.
const std::array<std::uint8_t, 32>* TrustAnchors::find(std::string_view team) const {
  auto it = anchors_.find(team);
  return it == anchors_.end() ? nullptr : &it->second;
}

// Parses the trailer only, with no anchor, signature or content check, so the cdhash is that of
// whatever directory the file carries.
std::optional<SignatureInfo> readSignature(int fd, CodeIdentityError* error) {
  auto parsed = parseTrailer(fd, error);
  if (!parsed) return std::nullopt;
  const auto digest = sha256(parsed->directoryText);
  return SignatureInfo{parsed->directory, std::vector<std::uint8_t>(digest.begin(), digest.end()),
                       parsed->contentLength};
}

namespace {

// Static validity; `seen` receives the file's status, which stayed the same while it was hashed.
std::optional<CodeIdentity> validateFile(int fd, const TrustAnchors& anchors,
                                         const std::optional<CodeRequirement>& requirement, CodeIdentityError* error,
                                         ValidatedFile* seen) {
  auto parsed = parseTrailer(fd, error);
  if (!parsed) return std::nullopt;
  // The team the directory claims selects the key; an unknown team stops before any signature
  // work.
  const auto* anchor = anchors.find(parsed->directory.team);
  if (anchor == nullptr) {
    *error = CodeIdentityError::untrustedTeam;
    return std::nullopt;
  }
  // The directory's length and digest are used for hashing only after the signature over the exact
  // stored text verifies.
  if (!verifyEd25519(*anchor, parsed->directoryText, parsed->signature)) {
    *error = CodeIdentityError::badSignature;
    return std::nullopt;
  }
  Sha256 hash;
  // Content is read through the descriptor in 1 MiB chunks; e.g. 2.5 MiB of content is read as 1
  // MiB, 1 MiB, then 0.5 MiB.
  std::vector<std::uint8_t> buffer(1 << 20);
  for (std::uint64_t offset = 0; offset < parsed->contentLength;) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), parsed->contentLength - offset));
    if (!readExactAt(fd, std::span(buffer.data(), chunk), offset)) {
      *error = CodeIdentityError::ioFailure;
      return std::nullopt;
    }
    hash.update(std::span<const std::uint8_t>(buffer.data(), chunk));
    offset += chunk;
  }
  if (toArray(hash.finish()) != parsed->directory.contentSha256) {
    *error = CodeIdentityError::contentMismatch;
    return std::nullopt;
  }
  struct stat after {};
  // Compared with the fstat taken in parseTrailer before any reading; a change in between means
  // the hashed bytes may not be the file's bytes, reported as ioFailure.
  if (::fstat(fd, &after) != 0 || !sameFileState(parsed->st, after)) {
    *error = CodeIdentityError::ioFailure;
    return std::nullopt;
  }
  // Checked last, so requirementNotMet only ever describes a validly signed file of another
  // identifier or team.
  if (requirement &&
      (requirement->identifier != parsed->directory.identifier || requirement->team != parsed->directory.team)) {
    *error = CodeIdentityError::requirementNotMet;
    return std::nullopt;
  }
  *seen = validatedFile(after);
  // `seen` is written only on success, from the second fstat.
  return CodeIdentity{parsed->directory.identifier, parsed->directory.team, cdhashOf(*parsed)};
}

}  // namespace

std::optional<CodeIdentity> staticIdentity(int fd, const TrustAnchors& anchors,
                                           const std::optional<CodeRequirement>& requirement,
                                           CodeIdentityError* error) {
  // The file snapshot is dropped; only the identity is returned.
  ValidatedFile seen;
  return validateFile(fd, anchors, requirement, error, &seen);
}

std::optional<DynamicValidation> validateDynamic(const PinnedProcess& process, const TrustAnchors& anchors,
                                                 const std::optional<CodeRequirement>& requirement,
                                                 CodeIdentityError* error) {
  // The record is read before and after the file check; a missing record or a changed start time
  // afterwards reports processGone, so the identity holds for the same process over the whole
  // check.
  const auto before = process.record();
  if (!before) {
    *error = CodeIdentityError::processGone;
    return std::nullopt;
  }
  // The executable of the pinned process; the descriptor is closed right after validation, whether
  // or not it succeeded.
  const int fd = process.openExecutable();
  if (fd < 0) {
    *error = CodeIdentityError::processGone;
    return std::nullopt;
  }
  DynamicValidation validation;
  auto identity = validateFile(fd, anchors, requirement, error, &validation.file);
  ::close(fd);
  if (!identity) return std::nullopt;
  const auto after = process.record();
  if (!after || after->startTime != before->startTime) {
    *error = CodeIdentityError::processGone;
    return std::nullopt;
  }
  validation.identity = std::move(*identity);
  // The start time read before the check, which the after-read has just matched.
  validation.startTime = before->startTime;
  return validation;
}

std::optional<CodeIdentity> dynamicIdentity(const PinnedProcess& process, const TrustAnchors& anchors,
                                            const std::optional<CodeRequirement>& requirement,
                                            CodeIdentityError* error) {
  // The same check as validateDynamic, keeping only the identity.
  auto validation = validateDynamic(process, anchors, requirement, error);
  if (!validation) return std::nullopt;
  return std::move(validation->identity);
}

namespace {

// The file open at `fd` is the one validated and still carries its code directory.
bool sameValidatedFile(int fd, const DynamicValidation& validation, CodeIdentityError* error) {
  // Cheap status comparison first; only when every kept field matches is the trailer parsed again.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = CodeIdentityError::ioFailure;
    return false;
  }
  if (validatedFile(st) != validation.file) {
    *error = CodeIdentityError::changedSinceValidation;
    return false;
  }
  // The parse error is dropped: any trailer failure, or a different cdhash, reports
  // changedSinceValidation.
  CodeIdentityError trailerError{};
  const auto parsed = parseTrailer(fd, &trailerError);
  if (!parsed || cdhashOf(*parsed) != validation.identity.cdhash) {
    *error = CodeIdentityError::changedSinceValidation;
    return false;
  }
  return true;
}

}  // namespace

// Brackets the file check with two record reads: the first goes to the other overload, the second
// must still carry the validated start time, so a process that ends or is replaced meanwhile fails
// with processGone.
bool stillValidated(const PinnedProcess& process, const DynamicValidation& validation, CodeIdentityError* error) {
  const auto before = process.record();
  if (!before) {
    *error = CodeIdentityError::processGone;
    return false;
  }
  if (!stillValidated(process, *before, validation, error)) return false;
  const auto after = process.record();
  if (!after || after->startTime != validation.startTime) {
    *error = CodeIdentityError::processGone;
    return false;
  }
  return true;
}

// Compares the caller's record with the kept start time, then opens the executable again and
// compares it with the snapshot; the content is not hashed again.
bool stillValidated(const PinnedProcess& process, const ProcessRecord& record, const DynamicValidation& validation,
                    CodeIdentityError* error) {
  if (record.startTime != validation.startTime) {
    *error = CodeIdentityError::processGone;
    return false;
  }
  const int fd = process.openExecutable();
  if (fd < 0) {
    *error = CodeIdentityError::processGone;
    return false;
  }
  const bool same = sameValidatedFile(fd, validation, error);
  ::close(fd);
  return same;
}

// Without the magic the bytes come back unchanged; otherwise the blob length in the last 4 bytes
// must fit before the trailer, and the blob itself is not parsed. E.g. a 1,000-byte file with blob
// length 100 yields its first 888 bytes.
std::optional<std::span<const std::uint8_t>> unsignedContent(std::span<const std::uint8_t> file) {
  if (file.size() < kTrailerSize ||
      std::memcmp(file.data() + file.size() - kTrailerSize, kTrailerMagic.data(), kTrailerMagic.size()) != 0) {
    return file;
  }
  const std::uint64_t blobLength = readBigEndian32(file.data() + file.size() - 4);
  if (blobLength > file.size() - kTrailerSize) return std::nullopt;
  return file.first(file.size() - kTrailerSize - static_cast<std::size_t>(blobLength));
}

// Loads the seed as a raw Ed25519 private key and reads back its raw public part; the key object
// is freed before returning.
std::optional<std::array<std::uint8_t, 32>> ed25519PublicKey(std::span<const std::uint8_t, 32> seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::size_t length = out.size();
  const bool ok = EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1 && length == 32;
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  return out;
}

// Strips any existing signature, takes identifier, team and resources digest from `fields` but
// sets length and digest from the remaining body, renders and signs the directory, then appends
// text, signature, magic and blob length.
std::optional<std::vector<std::uint8_t>> signContent(std::span<const std::uint8_t> content, const CodeDirectory& fields,
                                                     std::span<const std::uint8_t, 32> seed) {
  auto body = unsignedContent(content);
  // A malformed trailer on the input, or an invalid identifier or team, fails before any key is
  // loaded.
  if (!body || !isValidIdentifier(fields.identifier) || !isValidTeam(fields.team)) return std::nullopt;
  CodeDirectory directory = fields;
  directory.contentLength = body->size();
  directory.contentSha256 = toArray(sha256(*body));
  const std::string text = directory.render();

  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::array<std::uint8_t, kSignatureSize> signature{};
  std::size_t length = signature.size();
  // Ed25519 is one-shot in OpenSSL: no digest is given to DigestSignInit, and the whole text goes
  // to one DigestSign call.
  const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, signature.data(), &length, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size()) == 1 &&
                  length == kSignatureSize;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;

  std::vector<std::uint8_t> out(body->begin(), body->end());
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), signature.begin(), signature.end());
  out.insert(out.end(), kTrailerMagic.begin(), kTrailerMagic.end());
  // Directory text plus the 64 signature bytes; e.g. a 180-byte directory gives 244, written as 00
  // 00 00 F4.
  const auto blobLength = static_cast<std::uint32_t>(text.size() + kSignatureSize);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(blobLength >> shift));
  return out;
}

bool verifyEd25519(const std::array<std::uint8_t, 32>& publicKey, std::string_view message,
                   std::span<const std::uint8_t> signature) {
  // A public key that OpenSSL does not accept gives false here; DigestVerify returns 1 only for a
  // signature that verifies.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::optional<std::array<std::uint8_t, 64>> signEd25519(std::string_view message,
                                                        std::span<const std::uint8_t, 32> seed) {
  // The same one-shot signing as signContent over any message; the result is used only when
  // exactly 64 bytes were written.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1 &&
                  length == signature.size();
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  return signature;
}

}  // namespace vorlune::platform
