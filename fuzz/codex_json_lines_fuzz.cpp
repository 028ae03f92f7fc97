// One line of Codex's output as a misbehaving program could print it, read as the agent reads it:
// a response, nothing, or a CodexJsonDecodeError for text that is not JSON; never anything else.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/codex/codex_json_lines.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drovanel;
    static const bool is_quiet = [] {
        log::remove_sink(log::kDefaultConsoleSinkId);
        return true;
    }();
    (void)is_quiet;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    try {
        if (auto parsed = parse_codex_json_lines(line)) (void)model_dump_json(*parsed);
    } catch (const CodexJsonDecodeError&) {
    }
    return 0;
}
