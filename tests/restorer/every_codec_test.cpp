// An archive holding every codec: it restores byte for byte and survives the audit. Under the
// sanitizer build this is the check that no decoder fails by undefined behaviour.
#include "tests/restorer/every_codec_archive.h"
#include "tests/restorer/test_support.h"

namespace vorlune::restorer::testing {
namespace {

// The fixture supplies dir_, write_archive, restore, audit and read_file.
class EveryCodec : public RestorerTest {};

TEST_F(EveryCodec, RestoresByteForByte) {
  ArchiveWriter writer = every_codec_archive();
  // Restores the array form of the index, while the audit test uses the default build.
  const std::string archive = write_archive(writer.build(IndexForm::kArray));
  // One worker and eight workers must both give the same bytes.
  for (int workers : {1, 8}) {
    const std::string destination = dir_ / ("out" + std::to_string(workers));
    ProgramResult result = restore(archive, destination, workers);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(destination), writer.content());
  }
}

TEST_F(EveryCodec, AuditSelectsEachCodecOnceAndFindsNoFault) {
  ArchiveWriter writer = every_codec_archive();
  const std::string archive = write_archive(writer.build());
  ProgramResult result = audit(archive);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Eighteen codec names are expected, matching the "selected_records" value of 18 checked below.
  const std::vector<std::string> expected_codecs = {"raw",
                                                    "zstd",
                                                    "nibble-zstd",
                                                    "nibble-ans-v1",
                                                    "nibble-range-v1",
                                                    "bitplane-zstd",
                                                    "byte-shuffle-zstd",
                                                    "ggml-block-shuffle-zstd",
                                                    "float-field-ans-v1",
                                                    "float-field-range-v1",
                                                    "ggml-quant-ans-v1",
                                                    "ggml-quant-range-v1",
                                                    "ggml-q8-anchor-ans-v1",
                                                    "ggml-q8-anchor-range-v1",
                                                    "ggml-q5-anchor-ans-v1",
                                                    "ggml-q5-anchor-range-v1",
                                                    "ggml-k-group-anchor-ans-v1",
                                                    "ggml-k-group-anchor-range-v1"};
  // Builds the exact JSON fragment, with four-space item indentation and a two-space closing
  // bracket, so both the order and the layout of the codec list are checked.
  std::string codec_list = "\"codecs\": [\n";
  for (std::size_t i = 0; i < expected_codecs.size(); ++i) {
    codec_list += "    \"" + expected_codecs[i] + "\"" + (i + 1 < expected_codecs.size() ? ",\n" : "\n");
  }
  codec_list += "  ],\n";
  EXPECT_NE(result.out.find(codec_list), std::string::npos) << result.out;
  // The audit must report no panics and a verified result.
  EXPECT_NE(result.out.find("\"panics\": 0,\n"), std::string::npos);
  EXPECT_NE(result.out.find("\"selected_records\": 18,\n"), std::string::npos);
  EXPECT_NE(result.out.find("\"verified\": true\n"), std::string::npos);
}

}  // namespace
}  // namespace vorlune::restorer::testing
