#pragma once
// decode_record: turns one non-reference record's payload back into exactly `size` bytes.
// A pure function of its inputs, safe on several threads at once.
#include "restorer/archive_index.h"
#include "restorer/result.h"

namespace vorlune::restorer {

// Checks the record size limit, selects the codec by its exact name, runs it and checks that the
// output has exactly the record's size. Errors: "record size exceeds the safety limit",
// "unsupported native record codec <name>", "record restored the wrong size", or the codec's own.
// A broken internal invariant throws DecoderFault (restorer/errors.h), never anything else.
Result<Bytes> decode_record(ByteView payload, const Record& record);

// Signature of one codec in the catalogue: payload and record in, the record's bytes out.
// The dispatcher applies the size checks before and after; a codec need not repeat them.
using CodecDecoder = Result<Bytes> (*)(ByteView payload, const Record& record);

}  // namespace vorlune::restorer
