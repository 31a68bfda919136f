/*
 * Encodes and decodes the worker's binary frames: a 32-byte little-endian header followed by a
 * payload. read_frame checks the header's magic, version, zero reserved field, kind and length
 * before it reads any payload bytes, then keeps a token delta as a string and parses every other
 * kind as strict JSON that must be an object. write_frame mirrors those rules: it produces
 * canonical JSON for control kinds and checks token-delta text against the same limits the reader
 * applies. Every rule violation, and an output failure, is raised as ProtocolError.
 */
#include "worker/ipc/frame.h"

#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "common/text.h"

namespace vorlune::inference::ipc {

namespace {

// The first four header bytes; bytes 0..3 of every frame must match them exactly.
constexpr std::array<char, 4> kMagic = {'V', 'L', 'I', 'W'};
// Header bytes 4..5; a reader refuses any other value, so both sides must change it together.
constexpr std::uint16_t kVersion = 1;

// Builds T least significant byte first: bytes {0x01, 0x02} as a uint16_t give 0x0201 = 513. The
// caller must supply sizeof(T) readable bytes.
template <typename T>
T load_le(const unsigned char* bytes) {
    T value = 0;
    // Each byte is cast to T before shifting, so shifts of up to 56 bits for uint64_t happen in
    // T's width rather than in int.
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[i]) << (8 * i);
    return value;
}

template <typename T>
void store_le(unsigned char* bytes, T value) {
    // The cast keeps only the low eight bits of each shifted value, so bytes land low byte first,
    // the inverse of load_le.
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

// Kinds 1..9 and 101..110 are accepted; gaps such as 10 or 100 count as unknown in both
// directions.
bool known_kind(std::uint16_t kind) { return (kind >= 1 && kind <= 9) || (kind >= 101 && kind <= 110); }

std::optional<Frame> read_frame(std::istream& in) {
    unsigned char header[kFrameHeaderBytes] = {};
    in.read(reinterpret_cast<char*>(header), kFrameHeaderBytes);
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    // Only a clean end with zero bytes read means "no more frames"; a header cut off part way is
    // an error below.
    if (got == 0 && in.eof()) return std::nullopt;
    if (got < kFrameHeaderBytes) throw ProtocolError("worker frame header is truncated");

    if (std::memcmp(header, kMagic.data(), kMagic.size()) != 0) throw ProtocolError("worker frame magic is invalid");
    const auto version = load_le<std::uint16_t>(header + 4);
    const auto kind = load_le<std::uint16_t>(header + 6);
    const auto reserved = load_le<std::uint32_t>(header + 8);
    // Reserved bytes 8..11 must be zero, so a frame from another protocol version or a stray kind
    // is refused before its length is trusted.
    if (version != kVersion || reserved != 0 || !known_kind(kind)) {
        throw ProtocolError("worker frame header violates the protocol");
    }
    const bool token_delta = kind == static_cast<std::uint16_t>(Kind::TokenDelta);
    const auto length = load_le<std::uint32_t>(header + 28);
    // A token delta may carry 1..65536 bytes and a control frame 0..1048576; a zero-length control
    // payload passes here and is left to the JSON parser.
    const std::size_t limit = token_delta ? kMaxTokenDeltaBytes : kMaxControlBytes;
    if (length > limit || (token_delta && length == 0)) throw ProtocolError("worker frame payload length is invalid");

    // The buffer is sized only after the limit check, so a hostile length can never force more
    // than the limit to be allocated.
    std::string payload(length, '\0');
    if (length > 0) {
        in.read(payload.data(), length);
        if (static_cast<std::size_t>(in.gcount()) != length) throw ProtocolError("worker frame is truncated");
    }

    Frame frame;
    frame.kind = static_cast<Kind>(kind);
    // Bytes 12..19 hold the request id and 20..27 the sequence; the reader does not judge either,
    // the command loop does.
    frame.request_id = load_le<std::uint64_t>(header + 12);
    frame.sequence = load_le<std::uint64_t>(header + 20);
    if (token_delta) {
        if (contains_nul(payload)) throw ProtocolError("token delta contains NUL");
        frame.payload = std::move(payload);
    } else {
        // parse_strict_json returns any root value, hence the separate test that it is an object.
        frame.payload = parse_strict_json(payload);
        if (!frame.payload.is_object()) throw ProtocolError("control payload must be an object");
    }
    return frame;
}

std::ostream& write_frame(std::ostream& out, const Frame& frame) {
    const auto kind = static_cast<std::uint16_t>(frame.kind);
    if (!known_kind(kind)) throw ProtocolError("cannot write an unknown frame kind");

    // owned keeps the canonical control text alive while payload points at it; for a token delta
    // the pointer refers to the frame's own string instead.
    std::string owned;
    const std::string* payload = nullptr;
    if (frame.kind != Kind::TokenDelta) {
        owned = canonical_control_json(frame.payload);
        payload = &owned;
    } else {
        if (!frame.payload.is_string()) throw ProtocolError("token delta payload must be text");
        payload = &frame.payload.get_ref<const std::string&>();
        if (payload->empty() || payload->size() > kMaxTokenDeltaBytes || contains_nul(*payload)) {
            throw ProtocolError("token delta payload length is invalid");
        }
    }
    // Guards the uint32_t cast at byte 28; control text is already held to kMaxControlBytes and
    // token deltas to 65536.
    if (payload->size() > std::numeric_limits<std::uint32_t>::max()) {
        throw ProtocolError("worker frame payload cannot be represented");
    }

    unsigned char header[kFrameHeaderBytes] = {};
    std::memcpy(header, kMagic.data(), kMagic.size());
    store_le<std::uint16_t>(header + 4, kVersion);
    store_le<std::uint16_t>(header + 6, kind);
    // Already zero from the initializer; written explicitly so the header layout reads in full.
    store_le<std::uint32_t>(header + 8, 0);
    store_le<std::uint64_t>(header + 12, frame.request_id);
    store_le<std::uint64_t>(header + 20, frame.sequence);
    store_le<std::uint32_t>(header + 28, static_cast<std::uint32_t>(payload->size()));

    out.write(reinterpret_cast<const char*>(header), kFrameHeaderBytes);
    out.write(payload->data(), static_cast<std::streamsize>(payload->size()));
    // The flush pushes each frame to the host at once, and the fail check after it catches a
    // failed write or a failed flush alike.
    out.flush();
    if (out.fail()) throw ProtocolError("worker output pipe failed");
    return out;
}

}  // namespace vorlune::inference::ipc
