// libFuzzer: the strict reader and the canonical writer on arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "tests/fuzz/frame_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string fault = vorlune::inference::ipc::checks::strict_json_roundtrip(bytes);
    if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
