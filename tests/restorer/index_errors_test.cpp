// Header and index checks, run through the built binary; every refused archive leaves nothing.
#include <functional>

#include "tests/restorer/test_support.h"

namespace vorlune::restorer::testing {
namespace {

// Every archive case starts from this three-record archive (100 raw bytes, 5000 zstd bytes, then a
// reference from add_reference(0, 50)) and changes one thing. A refusal can then be tied to that
// one change, since the unchanged archive restores.
ArchiveWriter small_archive() {
  ArchiveWriter writer;
  writer.add_raw(sample_bytes(100, 1));
  writer.add_zstd(sample_bytes(5000, 2));
  writer.add_reference(0, 50);
  return writer;
}

// Writes length as eight little-endian bytes at offsets 8 to 15, overwriting the header's
// index-length field in place. Example: 268'435'457 is 0x10000001, so bytes 8 to 15 become 01 00
// 00 10 00 00 00 00. The caller must pass a built archive of at least 16 bytes, because operator[]
// does no bounds check.
void set_index_length(Bytes& archive, std::uint64_t length) {
  for (int i = 0; i < 8; ++i) archive[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
}

// make is called once per run, so each case gets fresh bytes. message is only the text after the
// failure prefix, which failure_line adds.
struct ArchiveCase {
  std::string name;
  std::function<Bytes()> make;
  std::string message;
};

// Edits go to the writer's manifest and records before build(), so the archive is written out with
// the changed index in place. Byte-level cases instead patch the built bytes directly.
Bytes with_writer(const std::function<void(ArchiveWriter&)>& change) {
  ArchiveWriter writer = small_archive();
  change(writer);
  return writer.build();
}

const std::string kHex64 = std::string(64, 'a');

// Each case trips one check. Several limits are probed one step past each side: block size 65'535
// and 16'777'217, zstd levels 0, 23 and -1, and record sizes 0 and 16'777'217. Digests are refused
// when upper case or 63 characters long. A reference whose source offset is the maximum uint64 is
// refused as an overflowing extent. A source byte count one more than the records sum is reported
// as inconsistent totals.
std::vector<ArchiveCase> header_and_index_cases() {
  return {
      {"empty file", [] { return Bytes(); }, "I/O error: failed to fill whole buffer"},
      {"15 bytes", [] { return Bytes(15, 'V'); }, "I/O error: failed to fill whole buffer"},
      {"magic in lower case",
       [] {
         Bytes b = small_archive().build();
         // Changing only the first magic byte to lower case is enough to be refused, so the magic
         // comparison is case-sensitive.
         b[0] = 'v';
         return b;
       },
       "invalid VLINTRA magic"},
      {"index length above the limit",
       [] {
         Bytes b = small_archive().build();
         // 268'435'457 is 2^28 + 1, one past the largest index length that passes the safety
         // limit.
         set_index_length(b, 268'435'457);
         return b;
       },
       "VLINTRA index exceeds the safety limit"},
      {"index length at the limit but beyond the archive",
       [] {
         Bytes b = small_archive().build();
         // Exactly 2^28 passes the limit, so the limit is inclusive. The small archive is far
         // shorter than that, so the next check, against the archive's real size, fires instead.
         set_index_length(b, 268'435'456);
         return b;
       },
       "VLINTRA index exceeds the archive"},
      {"index length zero",
       [] {
         Bytes b = small_archive().build();
         // A zero length gives the JSON reader empty text, so it fails at column 0 before any
         // manifest rule is checked.
         set_index_length(b, 0);
         return b;
       },
       "JSON error: EOF while parsing a value at line 1 column 0"},
      {"version 2", [] { return with_writer([](ArchiveWriter& w) { w.manifest().version = 2; }); },
       "unsupported VLINTRA format or version"},
      {"format with a trailing space", [] { return with_writer([](ArchiveWriter& w) { w.manifest().format += " "; }); },
       "unsupported VLINTRA format or version"},
      {"block size 65535", [] { return with_writer([](ArchiveWriter& w) { w.manifest().block_size = 65'535; }); },
       "manifest block size is outside the safety limits"},
      {"block size 16777217",
       [] { return with_writer([](ArchiveWriter& w) { w.manifest().block_size = 16'777'217; }); },
       "manifest block size is outside the safety limits"},
      {"zstd level 0", [] { return with_writer([](ArchiveWriter& w) { w.manifest().zstd_level = 0; }); },
       "manifest zstd level is invalid"},
      {"zstd level 23", [] { return with_writer([](ArchiveWriter& w) { w.manifest().zstd_level = 23; }); },
       "manifest zstd level is invalid"},
      {"zstd level -1", [] { return with_writer([](ArchiveWriter& w) { w.manifest().zstd_level = -1; }); },
       "manifest zstd level is invalid"},
      {"no records", [] { return with_writer([](ArchiveWriter& w) { w.manifest().records.clear(); }); },
       "manifest physical totals are inconsistent"},
      {"source digest in upper case",
       [] { return with_writer([](ArchiveWriter& w) { w.manifest().source.sha256 = std::string(64, 'A'); }); },
       "manifest source identity is malformed"},
      {"source bytes zero", [] { return with_writer([](ArchiveWriter& w) { w.manifest().source.bytes = 0; }); },
       "manifest source identity is malformed"},
      {"source bytes above 2^44",
       [] { return with_writer([](ArchiveWriter& w) { w.manifest().source.bytes = (1ull << 44) + 1; }); },
       "manifest source identity is malformed"},
      {"empty container", [] { return with_writer([](ArchiveWriter& w) { w.manifest().source.container = ""; }); },
       "manifest source identity is malformed"},
      {"empty name", [] { return with_writer([](ArchiveWriter& w) { w.manifest().source.name = ""; }); },
       "manifest source identity is malformed"},
      {"record offset skips a byte", [] { return with_writer([](ArchiveWriter& w) { w.record(1).offset += 1; }); },
       "manifest record layout is not contiguous"},
      {"payload offset repeats", [] { return with_writer([](ArchiveWriter& w) { w.record(1).payload_offset = 0; }); },
       "manifest record layout is not contiguous"},
      {"record of size 0", [] { return with_writer([](ArchiveWriter& w) { w.record(0).size = 0; }); },
       "manifest record size is outside the safety limit"},
      {"record above 16 MiB", [] { return with_writer([](ArchiveWriter& w) { w.record(0).size = 16'777'217; }); },
       "manifest record size is outside the safety limit"},
      {"payload above 16 MiB",
       [] { return with_writer([](ArchiveWriter& w) { w.record(0).payload_size = 16'777'217; }); },
       "manifest record payload or digest is malformed"},
      {"record digest in upper case",
       [] { return with_writer([](ArchiveWriter& w) { w.record(0).sha256 = std::string(64, 'F'); }); },
       "manifest record payload or digest is malformed"},
      {"record digest too short", [] { return with_writer([](ArchiveWriter& w) { w.record(0).sha256.pop_back(); }); },
       "manifest record payload or digest is malformed"},
      {"empty codec", [] { return with_writer([](ArchiveWriter& w) { w.record(0).codec = ""; }); },
       "manifest record identity is malformed"},
      {"empty dtype", [] { return with_writer([](ArchiveWriter& w) { w.record(1).dtype = ""; }); },
       "manifest record identity is malformed"},
      {"reference without source offset",
       [] { return with_writer([](ArchiveWriter& w) { w.record(2).details.source_offset.reset(); }); },
       "reference source offset is malformed"},
      {"reference with a payload",
       [] {
         // The reference gets a one-byte payload, and payload(2) is given one byte to match
         // payload_size. The archive is therefore written with that payload, and the refusal uses
         // the same message as an out-of-range source.
         ArchiveWriter w = small_archive();
         w.record(2).payload_size = 1;
         w.payload(2) = Bytes(1, 0);
         return w.build();
       },
       "reference points outside prior output"},
      {"reference one byte beyond prior output",
       [] {
         ArchiveWriter w = small_archive();
         // offset - size is the furthest start at which the copy still ends inside prior output.
         // Adding 1 makes the copy overlap its own record by one byte. For example, with offset
         // 5100 and size 50, source_offset 5050 is accepted and 5051 is refused.
         w.record(2).details.source_offset = w.record(2).offset - w.record(2).size + 1;
         return w.build();
       },
       "reference points outside prior output"},
      {"first record is a reference",
       [] {
         // Setting codec, source_offset, payload_size and the payload turns the single raw record
         // into a well-formed reference. As record 0 it has no prior output at all, so even
         // source_offset 0 is out of range.
         ArchiveWriter w;
         w.add_raw(sample_bytes(10, 1));
         w.record(0).codec = "reference-v1";
         w.record(0).details.source_offset = 0;
         w.record(0).payload_size = 0;
         w.payload(0).clear();
         return w.build();
       },
       "reference points outside prior output"},
      {"reference extent overflows",
       [] { return with_writer([](ArchiveWriter& w) { w.record(2).details.source_offset = ~std::uint64_t{0}; }); },
       "reference extent overflows"},
      {"source bytes differ from the records",
       [] { return with_writer([](ArchiveWriter& w) { w.manifest().source.bytes += 1; }); },
       "manifest physical totals are inconsistent"},
      {"one byte after the last payload",
       [] {
         // One extra byte after the last payload makes the file longer than the manifest's payload
         // totals account for.
         Bytes b = small_archive().build();
         b.push_back(0);
         return b;
       },
       "manifest physical totals are inconsistent"},
      {"one payload byte missing",
       [] {
         // Dropping the final byte shortens the last payload, and it is reported through the same
         // totals check as the extra byte.
         Bytes b = small_archive().build();
         b.pop_back();
         return b;
       },
       "manifest physical totals are inconsistent"},
  };
}

// Empty fixture. RestorerTest supplies dir_, write_archive and restore, which the single-archive
// tests below use.
class IndexErrors : public RestorerTest {};

// Each case runs in its own TemporaryDirectory, so the check that only a.archive remains sees just
// that case's files. A refusal must exit with status 1, print exactly one failure line and nothing
// on stdout, and leave no out.gguf or other file behind.
TEST_F(IndexErrors, EachHeaderAndIndexFaultGivesItsMessageAndLeavesNothing) {
  for (const ArchiveCase& c : header_and_index_cases()) {
    TemporaryDirectory dir;
    const std::string archive = dir / "a.archive";
    write_file(archive, c.make());
    ProgramResult result = run_program(kRestorerBinary, {"restore", archive, dir / "out.gguf"});
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(result.err, failure_line(c.message)) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(dir.list(), std::vector<std::string>{"a.archive"}) << c.name;
    // The audit reads the index the same way.
    ProgramResult audited = run_program(kRestorerBinary, {"adversarial", archive});
    // Only the audit's error text is compared here; its exit status and stdout are not checked.
    EXPECT_EQ(audited.err, failure_line(c.message)) << c.name;
  }
}

// This is the boundary partner of the one-byte-beyond case. source_offset = offset - size is the
// last start at which the copied range ends exactly at the record's own offset. Because the copied
// bytes change, both the record digest and the source digest must be recomputed, or the restore
// would fail on a digest instead.
TEST_F(IndexErrors, ReferenceEndingExactlyAtItsOwnOffsetIsAccepted) {
  ArchiveWriter writer = small_archive();
  writer.record(2).details.source_offset = writer.record(2).offset - writer.record(2).size;
  // Recompute its digest for the bytes it now copies.
  const Bytes& content = writer.content();
  const std::uint64_t from = *writer.record(2).details.source_offset;
  // restored holds the output before record 2, which is content up to record 2's offset.
  Bytes restored(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(writer.record(2).offset));
  // copied runs from source_offset to the end of restored, so its length is offset - from, which
  // equals the record's size.
  Bytes copied(restored.begin() + static_cast<std::ptrdiff_t>(from), restored.end());
  writer.record(2).sha256 = sha256_of(copied);
  // Appending the copy gives the whole expected output. This treats record 2 as the last record,
  // which holds for small_archive.
  restored.insert(restored.end(), copied.begin(), copied.end());
  writer.manifest().source.sha256 = sha256_of(restored);
  const std::string archive = write_archive(writer.build());
  ProgramResult result = restore(archive, dir_ / "out.gguf");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir_ / "out.gguf"), restored);
}

// JSON faults: the message, then " at line L column C".
struct JsonCase {
  std::string name;
  std::function<std::string(const ArchiveWriter&)> index;
  // JsonCase.index receives the unmodified small_archive writer. It returns the full index text to
  // embed, either a patched form of the writer's own text or a hand-written string.
  std::string pattern;  // the part after "JSON error: ", each * standing for any text
};

// Only the first occurrence is replaced. The throw makes a case fail loudly if the index text no
// longer contains the expected snippet, instead of silently testing an unchanged index.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + from + " in " + text);
  return text.replace(at, from.size(), to);
}

TEST_F(IndexErrors, JsonFaultsGiveTheReadersMessageAndPosition) {
  const std::vector<JsonCase> cases = {
      {"unknown key in details",
       [](const ArchiveWriter& w) {
         // Only the first record's empty details object gets the unknown key. The * absorbs the
         // long list of detail keys and a column that depends on the earlier index text.
         return replace_once(w.index_text(), "\"details\":{}", "\"details\":{\"bogus\":1}");
       },
       "unknown field `bogus`, expected one of `alphabet`, `anchor_alphabet`, *`symbols` at line 1 column *"},
      {"unknown key in the manifest",
       [](const ArchiveWriter& w) {
         // Column 8 is the end of the inserted key: `{"extra"` is eight characters.
         return replace_once(w.index_text(), "{\"block_size\"", "{\"extra\":0,\"block_size\"");
       },
       "unknown field `extra`, expected one of `block_size`, `format`, `records`, `source`, `version`, "
       "`zstd_level` at line 1 column 8"},
      {"duplicate key",
       [](const ArchiveWriter& w) {
         // Counting `{"version":1,"version"` gives 22 characters, so the duplicate is reported at
         // the end of the second key.
         return replace_once(w.index_text(), "{\"block_size\"", "{\"version\":1,\"version\"");
       },
       "duplicate field `version` at line 1 column 22"},
      {"duplicate null key in details",
       [](const ArchiveWriter& w) {
         return replace_once(w.index_text(), "\"details\":{}", "\"details\":{\"symbols\":null,\"symbols\":null}");
       },
       "duplicate field `symbols` at line 1 column *"},
      {"record without details",
       [](const ArchiveWriter& w) { return replace_once(w.index_text(), "\"details\":{},", ""); },
       "missing field `details` at line 1 column *"},
      {"null details",
       [](const ArchiveWriter& w) { return replace_once(w.index_text(), "\"details\":{}", "\"details\":null"); },
       "invalid type: null, expected struct Details at line 1 column *"},
      {"null codebook",
       [](const ArchiveWriter& w) {
         return replace_once(w.index_text(), "\"details\":{}", "\"details\":{\"codebook\":null}");
       },
       "invalid type: null, expected a sequence at line 1 column *"},
      {"short codebook entry",
       [](const ArchiveWriter& w) {
         return replace_once(w.index_text(), "\"details\":{}", "\"details\":{\"codebook\":[[1]]}");
       },
       "invalid length 1, expected an array of length 2 at line 1 column *"},
      {"long codebook entry",
       [](const ArchiveWriter& w) {
         // A three-element entry is reported as trailing characters, not as a length error like
         // the short entry above.
         return replace_once(w.index_text(), "\"details\":{}", "\"details\":{\"codebook\":[[1,2,3]]}");
       },
       "trailing characters at line 1 column *"},
      {"negative size",
       [](const ArchiveWriter& w) { return replace_once(w.index_text(), "\"size\":100", "\"size\":-100"); },
       "invalid value: integer `-100`, expected u64 at line 1 column *"},
      {"fractional size",
       [](const ArchiveWriter& w) { return replace_once(w.index_text(), "\"size\":100", "\"size\":100.5"); },
       "invalid type: floating point `100.5`, expected u64 at line 1 column *"},
      {"size with exponent",
       [](const ArchiveWriter& w) { return replace_once(w.index_text(), "\"size\":100", "\"size\":1e2"); },
       "invalid type: floating point `100.0`, expected u64 at line 1 column *"},
      {"string size",
       [](const ArchiveWriter& w) { return replace_once(w.index_text(), "\"size\":100", "\"size\":\"100\""); },
       "invalid type: string \"100\", expected u64 at line 1 column *"},
      {"size beyond 64 bits",
       [](const ArchiveWriter& w) {
         // 2^64 does not fit u64, so the reader takes it as a floating-point value, and the
         // message shows that value rounded.
         return replace_once(w.index_text(), "\"size\":100", "\"size\":18446744073709551616");
       },
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column *"},
      {"zstd level beyond i64",
       [](const ArchiveWriter& w) {
         // 2^63 is one past the largest i64, so the message keeps it as an integer.
         return replace_once(w.index_text(), "\"zstd_level\":3", "\"zstd_level\":9223372036854775808");
       },
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column *"},
      {"source as a number",
       [](const ArchiveWriter& w) {
         std::string text = w.index_text();
         // The whole source object, from its key to the first closing brace, becomes 7. This
         // relies on source holding no nested object.
         const std::size_t at = text.find("\"source\":");
         const std::size_t end = text.find('}', at);
         return text.replace(at, end - at + 1, "\"source\":7");
       },
       "invalid type: integer `7`, expected struct Source at line 1 column *"},
      {"short manifest array", [](const ArchiveWriter&) { return std::string("[65536, \"x\"]"); },
       "invalid length 2, expected struct Manifest with 6 elements at line 1 column 12"},
      {"manifest array with one more element",
       [](const ArchiveWriter& w) {
         // In array form the final ']' is removed and a seventh element is appended before a new
         // ']'.
         std::string text = w.index_text(IndexForm::kArray);
         return text.substr(0, text.size() - 1) + ",5]";
       },
       "trailing characters at line 1 column *"},
      {"manifest array with a trailing comma",
       [](const ArchiveWriter& w) {
         std::string text = w.index_text(IndexForm::kArray);
         // Dropping the closing bracket and appending ",]" leaves a comma directly before the end
         // of the manifest array, which the reader reports as a trailing comma.
         return text.substr(0, text.size() - 1) + ",]";
       },
       "trailing comma at line 1 column *"},
      {"record array without tensor",
       [](const ArchiveWriter& w) { return replace_once(w.index_text(IndexForm::kArray), ",100,null]", ",100]"); },
       "invalid length 8, expected struct Record with 9 elements at line 1 column *"},
      {"trailing characters", [](const ArchiveWriter& w) { return w.index_text() + " x"; },
       "trailing characters at line 1 column *"},
      {"multi-line position", [](const ArchiveWriter&) { return std::string("{\n  \"block_size\": 1,\n  ?\n}"); },
       "key must be a string at line 3 column 3"},
      {"cut in a string", [](const ArchiveWriter&) { return std::string("{\"format\":\"vorl"); },
       "EOF while parsing a string at line 1 column 15"},
      {"cut in an object", [](const ArchiveWriter&) { return std::string("{\"block_size\":1"); },
       "EOF while parsing an object at line 1 column 15"},
      {"cut in a list", [](const ArchiveWriter&) { return std::string("{\"records\":["); },
       "EOF while parsing a list at line 1 column 12"},
      {"missing colon", [](const ArchiveWriter&) { return std::string("{\"block_size\" 1}"); },
       "expected `:` at line 1 column 15"},
      {"missing comma in object",
       [](const ArchiveWriter&) { return std::string("{\"block_size\":1 \"format\":\"\"}"); },
       "expected `,` or `}` at line 1 column 17"},
      {"missing comma in list", [](const ArchiveWriter&) { return std::string("[1 2]"); },
       "expected `,` or `]` at line 1 column 4"},
      {"bad literal", [](const ArchiveWriter&) { return std::string("{\"format\":nul}"); },
       "expected ident at line 1 column 14"},
      {"no value", [](const ArchiveWriter&) { return std::string("{\"format\":}"); },
       "expected value at line 1 column 11"},
      {"bad escape", [](const ArchiveWriter&) { return std::string("{\"format\":\"\\q\"}"); },
       "invalid escape at line 1 column 13"},
      {"leading zero", [](const ArchiveWriter&) { return std::string("{\"block_size\":01}"); },
       "invalid number at line 1 column 16"},
      {"number out of range", [](const ArchiveWriter&) { return std::string("{\"block_size\":1e400}"); },
       "number out of range at line 1 column 19"},
      {"lone trailing surrogate", [](const ArchiveWriter&) { return std::string("{\"format\":\"\\udc00\"}"); },
       "lone leading surrogate in hex escape at line 1 column 17"},
      {"surrogate without its pair", [](const ArchiveWriter&) { return std::string("{\"format\":\"\\ud800x\"}"); },
       "unexpected end of hex escape at line 1 column 18"},
      {"invalid UTF-8 in a string", [](const ArchiveWriter&) { return std::string("{\"format\":\"\xff\"}"); },
       "invalid unicode code point at line 1 column 13"},
      {"trailing comma in object", [](const ArchiveWriter&) { return std::string("{\"block_size\":1,}"); },
       "trailing comma at line 1 column 17"},
  };
  // Each case gets a fresh writer and directory. build_with_index writes the archive with the
  // given text as its index. The hand-written cases give fixed columns; for example
  // "{\"format\":\"vorl" is 15 characters, and EOF is reported at column 15.
  for (const JsonCase& c : cases) {
    TemporaryDirectory dir;
    ArchiveWriter writer = small_archive();
    const std::string archive = dir / "a.archive";
    const std::string index = c.index(writer);
    write_file(archive, writer.build_with_index(index));
    ProgramResult result = run_program(kRestorerBinary, {"restore", archive, dir / "out.gguf"});
    EXPECT_EQ(result.exit_status, 1) << c.name;
    // glob_match treats each * in the pattern as any text, and the whole stderr, including its
    // final newline, must match.
    EXPECT_TRUE(glob_match(result.err, kErrorPrefix + "JSON error: " + c.pattern + "\n"))
        << c.name << ": " << result.err;
    EXPECT_EQ(dir.list(), std::vector<std::string>{"a.archive"}) << c.name;
  }
}

// A restore must also accept an array-form index whose detail arrays are shorter than the full set
// of keys, with the omitted trailing entries left unset.
TEST_F(IndexErrors, ArrayFormIndexWithShortDetailsArraysRestores) {
  ArchiveWriter writer = small_archive();
  // Details as short arrays: an empty one, and one that stops after `source_offset` (23rd key).
  std::string index = writer.index_text(IndexForm::kArray);
  // details_json of a default Details is the array every non-reference record carries. The loop
  // replaces each occurrence with "[]".
  const std::string full_details = details_json(Details{}, IndexForm::kArray);
  std::size_t at = 0;
  while ((at = index.find(full_details, at)) != std::string::npos) index.replace(at, full_details.size(), "[]");
  // The reference's details differ from the default array because source_offset is set, so the
  // loop above leaves them intact.
  Details reference;
  reference.source_offset = 0;
  std::string reference_details = details_json(reference, IndexForm::kArray);
  // Replacing "[]" with itself changes nothing. The call only throws if no empty array is present.
  index = replace_once(index, "[]", "[]");  // first two records keep the empty form
  // cut removes the last element of the reference's details array and closes it.
  const std::string cut = reference_details.substr(0, reference_details.rfind(',')) + "]";
  index = replace_once(index, reference_details, cut);
  const std::string archive = write_archive(writer.build_with_index(index));
  ProgramResult result = restore(archive, dir_ / "out.gguf");
  ASSERT_EQ(result.exit_status, 0) << result.err << index;
  // The restored file must equal the writer's uncompressed content.
  EXPECT_EQ(read_file(dir_ / "out.gguf"), writer.content());
}

}  // namespace
}  // namespace vorlune::restorer::testing
