// One line of Claude Code's output as a misbehaving program could print it, read as the agent reads
// it: a response, nothing, or a StreamJsonDecodeError for text that is not JSON; never anything
// else. The first byte chooses compaction mode.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/claude_code/claude_json_lines.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drovanel;
    static const ToolUseMap tool_uses = [] {
        log::remove_sink(log::kDefaultConsoleSinkId);
        return ToolUseMap{
            {"toolu_write", {"Write", {{"file_path", "/code/a.py"}}}},
            {"toolu_edit", {"Edit", {{"file_path", 3}}}},
            {"toolu_todo", {"TodoWrite", {{"todos", "not a list"}}}},
            {"toolu_check", {"mcp__telvo__verify", {{"goal", "g"}}}},
        };
    }();
    if (size == 0) return 0;
    const bool is_compacting = (data[0] & 1) != 0;
    const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        if (auto parsed = parse_claude_code_json_lines(line, &tool_uses, nullptr, is_compacting)) {
            (void)model_dump_json(*parsed);
        }
    } catch (const StreamJsonDecodeError&) {
    }
    return 0;
}
