// The JSON-lines follower's line handling on any bytes, arriving in three pieces: each complete line
// of at most the cap reaches the parser once, in order, without its line break; a line that is no
// JSON object is skipped; an incomplete last line waits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/log/jsonl_follower.hpp"
#include "core/models/json_traits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose where the text is cut into pieces.
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t first_cut = data[0] % (text.size() + 1);
    const std::size_t second_cut = first_cut + data[1] % (text.size() - first_cut + 1);

    // A small cap, so that dropping over-long lines is reached too.
    constexpr std::size_t kCap = 64;
    drovanel::log::JsonlLineSplitter splitter(kCap);
    std::size_t lines = 0;
    std::size_t records = 0;
    const auto on_line = [&](std::string_view line) {
        if (line.size() > kCap || line.find('\n') != std::string_view::npos) std::abort();
        ++lines;
        drovanel::log::take_jsonl_line(line, [&](const drovanel::json::Json& record) {
            if (!record.is_object()) std::abort();
            ++records;
        });
    };
    std::size_t done = 0;
    for (const std::size_t cut : {first_cut, second_cut, text.size()}) {
        splitter.feed(text.substr(done, cut - done), on_line);
        done = cut;
    }
    std::size_t complete_lines = 0;
    for (const char c : text) complete_lines += c == '\n' ? 1 : 0;
    if (lines > complete_lines || records > lines) std::abort();
    return 0;
}
