#pragma once
// Invariants of the frame codec and the JSON rules on arbitrary input, shared by the fuzz
// targets and the seeded property test. Each returns an empty text when they hold, else what
// broke. Only ProtocolError may escape the reader; anything else is a fault.

#include <sstream>
#include <string>
#include <string_view>

#include "worker/ipc/frame.h"
#include "worker/ipc/json.h"

namespace vorlune::inference::ipc::checks {

// Strictly parsed objects write canonically, and the canonical text reads back to the same
// value and is accepted as canonical.
inline std::string strict_json_roundtrip(std::string_view bytes) {
    Json value;
    try {
        value = parse_strict_json(bytes);
    } catch (const ProtocolError&) {
        return "";
    }
    if (!value.is_object()) return "";
    std::string canonical;
    try {
        canonical = canonical_control_json(value);
    } catch (const ProtocolError& error) {
        if (std::string(error.what()) == "control payload exceeds maximum length") return "";
        return std::string("accepted value could not be written: ") + error.what();
    }
    const std::optional<Json> again = parse_canonical(canonical, kMaxControlBytes);
    if (!again) return "canonical text is not accepted as canonical";
    if (*again != value) return "canonical text reads back to another value";
    if (bytes == canonical) return "";
    // Non-canonical input must never be taken for canonical.
    if (parse_canonical(bytes, kMaxControlBytes).has_value()) return "non-canonical text accepted as canonical";
    return "";
}

// Every frame read from the stream writes back and reads again unchanged.
inline std::string frame_stream_roundtrip(std::string_view bytes) {
    std::istringstream in{std::string(bytes)};
    for (int frames = 0; frames < 64; ++frames) {
        std::optional<Frame> frame;
        try {
            frame = read_frame(in);
        } catch (const ProtocolError&) {
            return "";
        }
        if (!frame) return "";
        std::ostringstream out;
        try {
            write_frame(out, *frame);
        } catch (const ProtocolError& error) {
            // Number literals such as 1e5 grow when written, so a payload near the limit may not fit.
            if (std::string(error.what()) == "control payload exceeds maximum length") continue;
            return std::string("a frame that was read cannot be written: ") + error.what();
        }
        std::istringstream back(out.str());
        const std::optional<Frame> again = read_frame(back);
        if (!again || again->kind != frame->kind || again->request_id != frame->request_id ||
            again->sequence != frame->sequence || again->payload != frame->payload) {
            return "frame changed on its way back";
        }
    }
    return "";
}

}  // namespace vorlune::inference::ipc::checks
