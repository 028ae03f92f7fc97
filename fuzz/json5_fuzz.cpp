// JSON5 on any text. Only a json5::ParseError may come out; what parses holds valid UTF-8 only (the
// strict dump would throw otherwise) and reads back from its own JSON text to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/models/json.hpp"
#include "core/serialization/json5.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drovanel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const json::Json value = json5::parse(text);
        const std::string dumped = value.dump();
        if (json5::parse(dumped).dump() != dumped) std::abort();
    } catch (const json5::ParseError&) {
    }
    return 0;
}
