// Library-level checks that are awkward through the binary: batch planning, the dispatcher's
// catalogue, the index's two forms, the report's number format, large buffers kept between batches.
#include <gtest/gtest.h>

#include <algorithm>

#include "restorer/buffer_recycler.h"
#include "restorer/codecs/decode_record.h"
#include "restorer/codecs/zstd_exact.h"
#include "restorer/errors.h"
#include "restorer/file_system.h"
#include "restorer/pretty_json.h"
#include "restorer/restore_driver.h"
#include "tests/restorer/archive_writer.h"
#include "tests/restorer/test_support.h"

namespace vorlune::restorer::testing {
namespace {

// A 0 in sizes stands for a reference-v1 record of 10 bytes with an empty payload. Any other size
// makes a raw record whose content and payload both have that size.
RecordList records_of_sizes(const std::vector<std::uint64_t>& sizes) {
  RecordList records;
  for (std::uint64_t size : sizes) {
    Record record;
    record.codec = size == 0 ? "reference-v1" : "raw";
    record.size = size == 0 ? 10 : size;
    record.payload_size = size;
    records.add(record);
  }
  return records;
}

// Compares the parsed manifest with the writer's draft field by field, and the records one by one
// so a failure names the index.
void expect_same_manifest(const Manifest& read, const ManifestDraft& written) {
  EXPECT_EQ(read.block_size, written.block_size);
  EXPECT_EQ(read.format, written.format);
  EXPECT_EQ(read.source, written.source);
  EXPECT_EQ(read.version, written.version);
  EXPECT_EQ(read.zstd_level, written.zstd_level);
  ASSERT_EQ(read.records.size(), written.records.size());
  for (std::size_t i = 0; i < written.records.size(); ++i) EXPECT_EQ(read.records[i], written.records[i]);
}

TEST(BatchPlanning, BatchesFollowTheWorkerAndByteLimits) {
  // The byte cap is 24 MiB per batch. Two 10 MiB records (20) fit but a third (30) does not, and
  // two 16 MiB records (32) do not fit. Three 8 MiB records reach exactly 24 and fit.
  constexpr std::uint64_t MiB = 1 << 20;
  // Small records: batches of exactly N.
  EXPECT_EQ(plan_worker_batch(records_of_sizes(std::vector<std::uint64_t>(40, 100)), 0, 16).value(), 16u);
  // The value is the batch's end index: from 0 with 16 workers it is 16, and from 32 only eight
  // records remain, so the batch ends at 40.
  EXPECT_EQ(plan_worker_batch(records_of_sizes(std::vector<std::uint64_t>(40, 100)), 32, 16).value(), 40u);
  // 10 MiB records: a third would bring the batch to 30 MiB.
  EXPECT_EQ(plan_worker_batch(records_of_sizes(std::vector<std::uint64_t>(5, 10 * MiB)), 0, 16).value(), 2u);
  // 16 MiB records: one per batch, the first always taken.
  EXPECT_EQ(plan_worker_batch(records_of_sizes(std::vector<std::uint64_t>(3, 16 * MiB)), 0, 16).value(), 1u);
  // Exactly 24 MiB is still allowed.
  EXPECT_EQ(plan_worker_batch(records_of_sizes({8 * MiB, 8 * MiB, 8 * MiB, 1}), 0, 16).value(), 3u);
  // A reference record ends the batch before it.
  EXPECT_EQ(plan_worker_batch(records_of_sizes({5, 5, 0, 5}), 0, 16).value(), 2u);
  // Zero workers is refused with an error instead of planning an empty batch.
  EXPECT_EQ(plan_worker_batch(records_of_sizes({5}), 0, 0).error().message(),
            "native restore produced an empty worker batch");
}

TEST(DecodeRecord, DispatcherChecksAroundEveryCodec) {
  const Bytes content = sample_bytes(1000, 7);
  Record record;
  record.codec = "zstd";
  record.size = content.size();
  const Bytes compressed = zstd_compress(content);
  // Decoding the same payload a second time gives the same content.
  ASSERT_TRUE(decode_record(compressed, record).ok());
  EXPECT_EQ(decode_record(compressed, record).value(), content);

  // Two separately compressed frames of 400 and 600 bytes are joined into one payload; the decoder
  // must return all 1000 bytes in order.
  Bytes two_frames = zstd_compress(ByteView(content).first(400));
  const Bytes second = zstd_compress(ByteView(content).subspan(400));
  two_frames.insert(two_frames.end(), second.begin(), second.end());
  EXPECT_EQ(decode_record(two_frames, record).value(), content);

  struct Case {
    std::string codec;
    std::uint64_t size;
    Bytes payload;
    std::string message;
  };
  // The size cap is checked before the codec, so 16,777,217 (16 MiB + 1) gives the size message
  // even for an unknown codec. Codec names match exactly and by case, and references are not
  // decoded here. Raw payloads must match the size exactly. A zstd size one under or over the
  // content gives the too-small or the unexpected-size message.
  const std::vector<Case> cases = {
      {"zstd", 16'777'217, compressed, "record size exceeds the safety limit"},
      {"nonsense", 16'777'217, compressed, "record size exceeds the safety limit"},
      {"ZSTD", 1000, compressed, "unsupported native record codec ZSTD"},
      {"zstd-v2", 1000, compressed, "unsupported native record codec zstd-v2"},
      {"reference-v1", 1000, {}, "unsupported native record codec reference-v1"},
      {"raw", 1000, Bytes(999, 1), "record restored the wrong size"},
      {"raw", 1000, Bytes(1001, 1), "record restored the wrong size"},
      {"zstd", 999, compressed, "zstd decode failed: Destination buffer is too small"},
      {"zstd", 1001, compressed, "zstd restored an unexpected size"},
      {"zstd", 1, {}, "zstd restored an unexpected size"},
  };
  for (const Case& c : cases) {
    // A fresh Record per case, so no field of the zstd record above carries over.
    Record r;
    r.codec = c.codec;
    r.size = c.size;
    Result<Bytes> result = decode_record(c.payload, r);
    ASSERT_FALSE(result.ok()) << c.codec << " " << c.size;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(LargeBuffers, ABatchOfTheSameShapeReusesTheLastBatchsBuffers) {
  // The kept pool is process-wide, so start from empty to make the counts below exact.
  release_kept_buffers();
  const std::size_t record = 4 << 20;
  std::vector<const std::uint8_t*> first;
  {
    std::vector<Bytes> batch;
    for (int k = 0; k < 6; ++k) batch.emplace_back(record);
    for (const Bytes& output : batch) first.push_back(output.data());
  }
  // Once the six 4 MiB outputs are destroyed, all of them are kept: 24 MiB.
  EXPECT_EQ(kept_buffer_bytes(), 6 * record);
  {
    std::vector<Bytes> batch;
    for (int k = 0; k < 6; ++k) batch.emplace_back(record);
    for (const Bytes& output : batch) {
      // Each new buffer of the same size takes one of the six kept addresses, which drains the
      // pool to zero.
      EXPECT_NE(std::find(first.begin(), first.end(), output.data()), first.end()) << "a fresh buffer";
    }
    EXPECT_EQ(kept_buffer_bytes(), 0u);
  }
  // Another size finds none of its own: every kept buffer goes back to the heap before it is made.
  Bytes other(record + 1);
  EXPECT_EQ(kept_buffer_bytes(), 0u);
  // Never more than a batch's worth is kept; small buffers are never kept.
  { std::vector<Bytes> many(20, Bytes(record)); }
  EXPECT_LE(kept_buffer_bytes(), kRecycledBytesMax);
  release_kept_buffers();
  { Bytes small(kRecycledBufferMin - 1); }
  EXPECT_EQ(kept_buffer_bytes(), 0u);
}

TEST(ErrorHelpers, MessagesHaveTheirFixedForms) {
  EXPECT_EQ(io_error(2).message(), "I/O error: No such file or directory (os error 2)");
  // ~0ull + 1 would wrap in 64 bits; checked_extent_add reports it with its label instead.
  EXPECT_EQ(checked_extent_add(~0ull, 1, "restore output").error().message(), "restore output overflows");
  EXPECT_EQ(checked_extent_add(2, 3, "x").value(), 5u);
  EXPECT_EQ(required_detail(std::nullopt, "alphabet", 256).error().message(), "missing integer alphabet");
  // The limit is inclusive: 256 passes and 257 fails.
  EXPECT_EQ(required_detail(257, "alphabet", 256).error().message(), "alphabet exceeds the safety limit");
  EXPECT_EQ(required_detail(256, "alphabet", 256).value(), 256u);
  EXPECT_EQ(required_detail_string(std::nullopt, "residual_codec").error().message(), "missing string residual_codec");
}

TEST(IndexForms, ArrayFormReadsTheSameAsObjectForm) {
  ArchiveWriter writer;
  Details details;
  details.alphabet = 16;
  details.codebook = {{1, 2}, {3, 4}};
  details.residual_codec = "zstd";
  AuxiliaryDetails aux;
  aux.blocks = 9;
  aux.dtype = "f16";
  aux.residual_codebook = {{0, 1}};
  details.auxiliary_details = aux;
  // Details, nested auxiliary details and a tensor name make both index forms carry optional and
  // nested fields.
  writer.add_encoded("raw", sample_bytes(10, 1), sample_bytes(10, 1), details);
  writer.manifest().records[0].tensor = "blk.0.weight";
  Result<Manifest> object_form = parse_manifest(writer.index_text(IndexForm::kObject));
  Result<Manifest> array_form = parse_manifest(writer.index_text(IndexForm::kArray));
  ASSERT_TRUE(object_form.ok()) << object_form.error().message();
  ASSERT_TRUE(array_form.ok()) << array_form.error().message();
  expect_same_manifest(object_form.value(), writer.manifest());
  expect_same_manifest(array_form.value(), writer.manifest());
}

// An index of many megabytes: the reader hands the text it has read for good to its caller, which
// may drop it. Every message must still give the line and column that reading the whole text gives.
TEST(LargeIndexes, ErrorsAfterTextTheReaderHasPassedKeepTheirPositions) {
  const std::string digest(64, 'a');
  // One valid record in array form, with a digest of 64 'a' characters; head and tail wrap the
  // records in the manifest's top-level array.
  const std::string record = "[\"raw\",[],\"u8\",0,0,1,\"" + digest + "\",1,null]";
  const std::string head = "[65536,\"vorlune-intramodel-experiment\",[";
  const std::string tail = "],[1,\"gguf\",\"m\",\"" + digest + "\"],1,3]";
  constexpr std::size_t kRecords = 120'000;  // about 12 MiB
  struct Case {
    const char* name;
    std::size_t lines_of_records;  // records followed by a line feed, from the first
    std::string last_record;
    std::string pattern;  // of the message read without dropping text
  };
  const std::vector<Case> cases = {
      {"every record on its own line", kRecords, "[\"raw\",[],\"u8\",0,0,\"1\",\"\",1,null]",
       "invalid type: string \"1\", expected u64 at line 120000 column *"},
      {"one line of 12 MiB", 0, "[\"raw\",[],\"u8\",0,0,1,\"\",1,null,7]", "trailing characters at line 1 column *"},
      {"line feeds only in the first records", 1000, "[\"raw\",[],\"u8\",0,0,1,\"\",1]",
       "invalid length 8, expected struct Record with 9 elements at line 1001 column *"},
      {"a syntax error", 10, "[\"raw\",[],\"u8\",0,0,1,\"\",1,nul]", "expected ident at line 11 column *"},
      {"no JSON error (control)", kRecords, record, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = head;
    for (std::size_t i = 0; i < kRecords; ++i) {
      text += i + 1 < kRecords ? record : c.last_record;
      if (i + 1 < kRecords) text += i < c.lines_of_records ? ",\n" : ",";
    }
    text += tail;
    // Parsing without a callback gives the reference outcome and message.
    const Result<Manifest> whole = parse_manifest(text);
    if (c.pattern.empty()) {
      ASSERT_TRUE(whole.ok()) << whole.error().message();
    } else {
      ASSERT_FALSE(whole.ok());
      EXPECT_TRUE(glob_match(whole.error().message(), c.pattern)) << whole.error().message();
    }

    // Text handed back is scribbled over at once: a reader that looked at it again would see it.
    std::string scribbled = text;
    std::size_t passed_bytes = 0;
    // Each handed-back range is overwritten with line feeds. A reader that went back over it would
    // count extra lines and report a different position.
    const PassedText scribble = [&](std::string_view passed) {
      // The callback takes each passed view to lie inside scribbled and finds its offset by
      // pointer difference.
      const auto at = static_cast<std::size_t>(passed.data() - scribbled.data());
      std::fill(scribbled.begin() + static_cast<std::ptrdiff_t>(at),
                scribbled.begin() + static_cast<std::ptrdiff_t>(at + passed.size()), '\n');
      passed_bytes += passed.size();
    };
    const Result<Manifest> passing = parse_manifest(scribbled, scribble);
    // More than 8 MiB of the roughly 12 MiB was handed back.
    EXPECT_GT(passed_bytes, std::size_t{8} << 20);
    ASSERT_EQ(passing.ok(), whole.ok());
    if (!whole.ok()) {
      // Same message as the whole-text parse, line and column included.
      EXPECT_EQ(passing.error().message(), whole.error().message());
    }

    // The same through the archive reader, which gives the pages of that text back to the system.
    Bytes archive(kArchiveMagic.begin(), kArchiveMagic.end());
    // The 8-byte index length, least significant byte first, taken by shifting text.size() by 0,
    // 8, ..., 56 bits.
    for (int i = 0; i < 8; ++i) archive.push_back(static_cast<std::uint8_t>(text.size() >> (8 * i)));
    archive.insert(archive.end(), text.begin(), text.end());
    archive.push_back(0x42);
    MemoryFile file(archive);
    const Result<ArchiveIndex> index = read_archive_index(file, archive.size());
    ASSERT_FALSE(index.ok());
    // Every record claims offset 0: past the JSON, the layout check is the first to fail.
    const std::string expected =
        whole.ok() ? "manifest record layout is not contiguous" : "JSON error: " + whole.error().message();
    EXPECT_EQ(index.error().message(), expected);
  }
}

TEST(ReportFormat, DoublesUseTheShortestRoundTripForm) {
  EXPECT_EQ(json_double(0.25), "0.25");
  // Integral values keep a ".0", and 1e-7 is written with a bare exponent, with no padding or plus
  // sign.
  EXPECT_EQ(json_double(3.0), "3.0");
  EXPECT_EQ(json_double(0.001234), "0.001234");
  EXPECT_EQ(json_double(1e-7), "1e-7");
  EXPECT_EQ(json_double(12.5), "12.5");
  EXPECT_EQ(json_string_literal("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

// Every class of byte the report's paths may hold. Each byte that starts no well-formed UTF-8
// character becomes one U+FFFD, so a cut-short character costs one per byte.
TEST(ReportFormat, StringLiteralsByClassOfCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    const char* name;
    std::string text;
    std::string literal;
  } rows[] = {
      {"control: plain ASCII", "abc XYZ 019 ~", "\"abc XYZ 019 ~\""},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes, lower-case hex", std::string("\0\x01\x1a\x1f", 4), R"("\u0000\u0001\u001a\u001f")"},
      {"DEL and slash as they are", "\x7f/", "\"\x7f/\""},
      {"U+2028 and U+2029 as they are", "\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"edges of each length", "\xc2\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "\"\xc2\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\""},
      {"lone continuation byte", "\x80", "\"" + fffd + "\""},
      {"overlong two-byte form", "\xc0\xaf", "\"" + fffd + fffd + "\""},
      {"overlong three-byte form", "\xe0\x80\xaf", "\"" + fffd + fffd + fffd + "\""},
      {"overlong four-byte form", "\xf0\x80\x80\xaf", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"surrogate", "\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"bytes that never start a character", "\xf5\xff", "\"" + fffd + fffd + "\""},
      {"cut short at the end", "a\xe2\x82", "\"a" + fffd + fffd + "\""},
      {"cut short by a quote", "\xe2\x82\"", "\"" + fffd + fffd + "\\\"\""},
      {"cut short by a character", "\xe2\xc3\xa9", "\"" + fffd + "\xc3\xa9\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json_string_literal(row.text), row.literal);
  }
}

TEST(TemporaryPath, IsBesideTheDestinationAndNamedByProcess) {
  // The temporary file sits in the destination's folder under a hidden name: a dot, the
  // destination name, the process id and .native-restoring.
  EXPECT_EQ(temporary_restore_path("/models/m.gguf", 4711).value(), "/models/.m.gguf.4711.native-restoring");
  // A bare name stays relative, with no folder added.
  EXPECT_EQ(temporary_restore_path("m.gguf", 7).value(), ".m.gguf.7.native-restoring");
  EXPECT_EQ(temporary_restore_path("/m.gguf", 7).value(), "/.m.gguf.7.native-restoring");
  // A final component of "." is refused as a name.
  EXPECT_EQ(temporary_restore_path("/models/.", 7).error().message(), "restore destination name is invalid");
  // An empty path has no parent.
  EXPECT_EQ(temporary_restore_path("", 7).error().message(), "restore destination has no parent");
}

}  // namespace
}  // namespace vorlune::restorer::testing
