// Seeded random mutations of valid frames and JSON texts through the codec's invariants (the
// same checks the fuzz targets run, here on a fixed budget so every build runs them).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "frame_client.h"
#include "tests/fuzz/frame_roundtrip.h"

namespace {

using vorlune::inference::ipc::checks::frame_stream_roundtrip;
using vorlune::inference::ipc::checks::strict_json_roundtrip;

// The seeds mix escapes, whitespace around tokens, -0, exponents, the largest uint64, non-ASCII
// keys and nested empty arrays, so mutations start from many parser paths.
const std::vector<std::string> kJsonSeeds = {
    R"({"a":1,"b":[true,false,null],"c":{"d":"e\u0001\n\"\\/"}})",
    R"({"nonce":"x","protocol_version":1.0})",
    R"( { "z" : -0 , "y" : 1e5 , "x" : -12.5e-3 , "w" : 18446744073709551615 } )",
    R"({"\u00e9":"\ud83d\ude00","é":"€","":[[[[]]]]})",
    R"({"k":[1,2,3,{"k":{"k":[]}}],"s":"\b\f\r\t"})",
};

std::string mutate(std::string text, std::mt19937& rng) {
    // Characters are drawn from JSON punctuation, digits, the letters of the literals, control
    // bytes and non-ASCII bytes.
    static const std::string alphabet = "{}[]\":,\\ 0123456789.eE+-truefalsnu\x01\x7f\xc3\xa9\xff";
    std::uniform_int_distribution<int> edits(1, 4);
    for (int n = edits(rng); n > 0; --n) {
        // An empty text gives position 0, where only the insert edit changes anything.
        const std::size_t at = text.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng);
        const char c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0:
                if (!text.empty()) text[at] = c;
                break;
            case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
            case 2:
                if (!text.empty()) text.erase(at, 1);
                break;
            default:
                // Copies up to 8 bytes starting at at and inserts them there; substr stops at the
                // end of the text, so near the end fewer bytes are duplicated.
                if (!text.empty()) text.insert(at, text.substr(at, std::uniform_int_distribution<std::size_t>(1, 8)(rng)));
                break;
        }
    }
    return text;
}

TEST(RoundTripProperty, StrictJsonMutations) {
    std::mt19937 rng(7);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        // Seeds are used in turn (i modulo 5) and seed 7 fixes the sequence, so a failing input
        // can be reproduced.
        const std::string text = mutate(kJsonSeeds[static_cast<std::size_t>(i) % kJsonSeeds.size()], rng);
        // An empty string means every invariant held for this text.
        const std::string fault = strict_json_roundtrip(text);
        ASSERT_EQ(fault, "") << "input: " << text;
        try {
            accepted += vorlune::inference::ipc::parse_strict_json(text).is_object() ? 1 : 0;
        } catch (const vorlune::inference::ipc::ProtocolError&) {
        }
    }
    // Guards against mutations that break almost every text, which would leave the round-trip
    // checks with little to exercise.
    EXPECT_GT(accepted, 1000) << "the mutations should leave many texts valid";
}

TEST(RoundTripProperty, FrameStreamMutations) {
    namespace kind = vorlune::testing::kind;
    std::string stream;
    // Five Ping frames carry the seeds as payloads and a token delta ends the stream, so mutations
    // land in headers, lengths and both payload kinds.
    for (std::size_t i = 0; i < kJsonSeeds.size(); ++i) stream += vorlune::testing::encode_frame(kind::kPing, i, i, kJsonSeeds[i]);
    stream += vorlune::testing::encode_frame(kind::kTokenDelta, 9, 9, "\xe2\x82\xac delta");
    std::mt19937 rng(11);
    for (int i = 0; i < 5000; ++i) {
        const std::string bytes = mutate(stream, rng);
        const std::string fault = frame_stream_roundtrip(bytes);
        ASSERT_EQ(fault, "") << "case " << i;
    }
    // The unmutated stream must pass too.
    EXPECT_EQ(frame_stream_roundtrip(stream), "");
}

}  // namespace
