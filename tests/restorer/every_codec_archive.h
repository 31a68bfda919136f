#pragma once
// An archive with one or more records of every codec the restorer knows, plus references: the
// audit's and the fuzzers' widest input.
#include "tests/restorer/archive_writer.h"
#include "tests/restorer/codec_writer.h"

namespace vorlune::restorer::testing {

// Appends an encoded record whose restored bytes are `content`.
std::size_t add_encoded_record(ArchiveWriter& writer, const EncodedRecord& encoded, ByteView content);

ArchiveWriter every_codec_archive();

}  // namespace vorlune::restorer::testing
