/*
 * Makes one pass over a stream. Road reads a length-prefixed request frame, parses and validates
 * it, then reads every input and then every output object in list order, hashing each against its
 * descriptor. It then demands that the input end, and writes the proof as one framed canonical
 * document before flushing. The continue check runs before each step and around each read and
 * write, so a stop takes effect within one 64 KiB piece. The first failure ends the run, and
 * nothing is written before the proof.
 */
#include "verifier/consume.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "verifier/documents.h"
#include "common/sha256.h"
#include "formats/job/documents.h"

namespace vorlune::verifier {

namespace {

namespace job = formats::job;

constexpr std::size_t kPieceBytes = 65'536;

class Road {
 public:
  Road(ByteSource& input, ByteSink& output, const ContinueCheck& keep_going)
      : input_(input), output_(output), keep_going_(keep_going) {}

  // A false answer becomes stopped, which VORLUNE_TRY passes straight back to the caller.
  Status step() { return keep_going_() ? Status() : Status(ConsumeError::stopped); }

  // Exactly `length` bytes into `into`, in reads of at most 64 KiB; end of input first is a failure.
  Status read_exact(std::uint8_t* into, std::size_t length) {
    std::size_t have = 0;
    while (have < length) {
      VORLUNE_TRY(step());
      const auto got = input_.read(into + have, std::min(kPieceBytes, length - have));
      // A failed read and a zero-byte read (end of input) are both io_failure; a short read just
      // loops for the rest.
      if (!got || *got == 0) return ConsumeError::io_failure;
      have += *got;
      VORLUNE_TRY(step());
    }
    return {};
  }

  Status require_eof() {
    std::uint8_t extra;
    VORLUNE_TRY(step());
    // One more byte is tried: zero bytes read means end of input, while any byte read means
    // trailing data.
    const auto got = input_.read(&extra, 1);
    if (!got) return ConsumeError::io_failure;
    if (*got != 0) return ConsumeError::invalid_object_list;
    return {};
  }

  Status write_bytes(const std::uint8_t* bytes, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      VORLUNE_TRY(step());
      const auto put = output_.write(bytes + done, std::min(kPieceBytes, length - done));
      // A sink that accepts nothing counts as a failed write, so this loop cannot spin.
      if (!put || *put == 0) return ConsumeError::io_failure;
      done += *put;
      VORLUNE_TRY(step());
    }
    return {};
  }

  Status write_frame(const Proof& proof) {
    const auto text = canonical(proof.to_json());
    if (!text.ok()) return text.error();
    // The proof leaves in the same form the request arrived in: a 4-byte length prefix, then the
    // canonical text.
    const auto length = job::encode_frame_length(static_cast<std::uint32_t>(text.value().size()));
    VORLUNE_TRY(write_bytes(length.data(), length.size()));
    return write_bytes(reinterpret_cast<const std::uint8_t*>(text.value().data()), text.value().size());
  }

  // Streams one object through the shared buffer into its digest and compares.
  Status check_object(const ObjectDescriptor& descriptor, std::vector<std::uint8_t>& buffer) {
    Sha256 digest;
    std::uint64_t left = descriptor.plaintext_bytes;
    while (left > 0) {
      // Each piece is at most the buffer's 64 KiB; e.g. a 150000-byte object is read as 65536,
      // 65536 and 18928 bytes.
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      VORLUNE_TRY(read_exact(buffer.data(), piece));
      digest.update(std::span<const std::uint8_t>(buffer.data(), piece));
      left -= piece;
    }
    // The digest is compared only after every byte of the object is read; a mismatch ends the run
    // before the next object.
    if (digest.finish_hex() != descriptor.plaintext_sha256) return ConsumeError::mismatch;
    return {};
  }

  Status run() {
    VORLUNE_TRY(step());
    std::array<std::uint8_t, 4> prefix;
    VORLUNE_TRY(read_exact(prefix.data(), prefix.size()));
    const std::uint32_t length = job::decode_frame_length(prefix.data());
    // A zero length, or one above kFrameLimit, is refused before the frame vector is allocated, so
    // that allocation stays bounded.
    if (length == 0 || length > kFrameLimit) return ConsumeError::malformed_request;

    VORLUNE_TRY(step());
    std::vector<std::uint8_t> frame(length);
    VORLUNE_TRY(read_exact(frame.data(), frame.size()));

    VORLUNE_TRY(step());
    auto request = parse(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
    if (!request.ok()) return request.error();
    // Validation finishes before any object byte is read, so the counts and sizes that drive the
    // reads below are already checked.
    VORLUNE_TRY(request.value().validate());

    // One buffer serves every object, so memory use stays at one piece whatever the object sizes.
    std::vector<std::uint8_t> buffer(kPieceBytes);
    for (const auto* list : {&request.value().inputs, &request.value().outputs}) {
      for (const auto& descriptor : *list) {
        VORLUNE_TRY(step());
        VORLUNE_TRY(check_object(descriptor, buffer));
      }
    }

    VORLUNE_TRY(step());
    // The end is checked only after every declared byte has matched; extra bytes give
    // invalid_object_list.
    VORLUNE_TRY(require_eof());

    VORLUNE_TRY(step());
    // proof() runs the request's validation again before building the proof.
    const auto proof = request.value().proof();
    if (!proof.ok()) return proof.error();

    VORLUNE_TRY(step());
    VORLUNE_TRY(write_frame(proof.value()));
    VORLUNE_TRY(step());
    // The proof counts as delivered only once the sink flushes.
    if (!output_.flush()) return ConsumeError::io_failure;
    return {};
  }

 private:
  ByteSource& input_;
  ByteSink& output_;
  const ContinueCheck& keep_going_;
};

}  // namespace

// Road holds only references, which stay valid because it lives no longer than this call.
Status consume(ByteSource& input, ByteSink& output, const ContinueCheck& keep_going) {
  return Road(input, output, keep_going).run();
}

}  // namespace vorlune::verifier
