/*
 * Decompresses zstd data in one call into a buffer of exactly the expected size, using a fresh
 * decompression context for each call and turning library errors into Error results.
 */
#include "restorer/codecs/zstd_exact.h"

#include <zstd.h>

#include <memory>
#include <new>
#include <string>

namespace vorlune::restorer {
namespace {

struct DctxDeleter {
  // The deleter lets every return path free the context.
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

Error zstd_failure(std::size_t code) { return Error(std::string("zstd decode failed: ") + ZSTD_getErrorName(code)); }

}  // namespace

Result<Bytes> zstd_decode_exact(ByteView data, std::uint64_t expected) {
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> context(ZSTD_createDCtx());
  // A failed context allocation is thrown, not returned as a Result.
  if (!context) throw std::bad_alloc();
  // An empty dictionary means none; loading it resets any dictionary state explicitly.
  if (std::size_t code = ZSTD_DCtx_loadDictionary(context.get(), nullptr, 0); ZSTD_isError(code)) {
    return zstd_failure(code);
  }
  // The buffer has exactly `expected` bytes, so longer content fails inside the library call.
  Bytes output(expected);
  const std::size_t decoded =
      ZSTD_decompressDCtx(context.get(), output.data(), output.size(), data.data(), data.size());
  if (ZSTD_isError(decoded)) return zstd_failure(decoded);
  // Content that decodes cleanly but is shorter than expected is rejected here.
  if (decoded != expected) return Error("zstd restored an unexpected size");
  return output;
}

}  // namespace vorlune::restorer
