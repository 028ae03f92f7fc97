// What the terminal server reads from a client, from any bytes: a request head parses or is
// refused, with header names in lower case; frames come off a buffer until it is incomplete or
// broken, each taking bytes off it; a size is either absent or within its bounds.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto request = ttyd::parse_request_head(text)) {
        if (request->path.find('?') != std::string::npos) std::abort();
        for (const auto& [name, value] : request->headers) {
            for (const unsigned char c : name) {
                if (std::isupper(c)) std::abort();
            }
        }
    }

    std::string buffer(text);
    bool is_broken = false;
    while (true) {
        const std::size_t before = buffer.size();
        const auto frame = ttyd::take_frame(buffer, is_broken);
        if (!frame) break;
        if (buffer.size() >= before || frame->payload.size() > ttyd::kMaxFrameBytes) std::abort();
    }

    if (const auto terminal = ttyd::parse_size(text)) {
        if (terminal->columns < 1 || terminal->columns > 1000 || terminal->rows < 1 || terminal->rows > 1000)
            std::abort();
    }
    return 0;
}
