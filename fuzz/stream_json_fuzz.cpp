// One stream-json line as a misbehaving agent program could print it. The parser gives a response,
// null or a StreamJsonParseError, nothing else; a response always has a JSON form.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "interfaces/claude_code/stream_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drovanel;
    static const ToolUseMap tool_uses = [] {
        log::remove_sink(log::kDefaultConsoleSinkId);
        return ToolUseMap{
            {"toolu_read", {"Read", {{"file_path", "/code/a.py"}}}},
            {"toolu_grep", {"Grep", {{"pattern", "x"}, {"path", 3}}}},
            {"toolu_todo", {"TodoWrite", {{"todos", "not a list"}}}},
            {"toolu_check", {"mcp__telvo__verify", {{"goal", "g"}}}},
        };
    }();
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    try {
        if (auto parsed = parse_claude_code_json_lines_simple(line, &tool_uses)) {
            (void)model_dump_json(parsed->second);
        }
    } catch (const StreamJsonParseError&) {
    }
    return 0;
}
