#include "agents/codex/codex_json_lines.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/common/agent_constants.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/serialization/exception_registry.hpp"
#include "core/text/utf8.hpp"
#include "core/utils/text.hpp"
#include "interfaces/claude_code/stream_json.hpp"

namespace drovanel {

CodexJsonDecodeError::~CodexJsonDecodeError() = default;

namespace codex_json_lines_detail {

using json::Json;

constexpr std::string_view kCommandToolName = "command";

[[maybe_unused]] const bool kIsCodexJsonDecodeErrorRegistered = [] {
    register_exception_type<CodexJsonDecodeError>("drovanel.agents.CodexJsonDecodeError");
    return true;
}();

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The string field, or `fallback` when it is missing or not a string.
std::string text_field(const Json& object, std::string_view name, std::string fallback = {}) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::move(fallback);
}

// A count of tokens: 0 when missing, not a whole number or negative.
std::int64_t token_count(const Json& usage, std::string_view name) {
    if (!usage.is_object()) return 0;
    const auto found = usage.find(name);
    if (found == usage.end()) return 0;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(INT64_MAX / 2) ? INT64_MAX / 2
                                                                 : static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) return std::max<std::int64_t>(0, found->get<std::int64_t>());
    return 0;
}

std::optional<ParsedAgentResponseType> file_change(const Json& item, DiffTracker* diff_tracker) {
    std::vector<ToolResultBlock> blocks;
    const auto changes = item.find("changes");
    if (diff_tracker != nullptr && changes != item.end() && changes->is_array()) {
        for (const Json& change : *changes) {
            if (!change.is_object()) continue;
            const std::string path = text_field(change, "path");
            const std::string_view tool_name = codex_change_tool_name(text_field(change, "kind"));
            if (path.empty() || tool_name.empty()) continue;
            const auto diff = diff_tracker->compute_diff_for_tool(tool_name, Json{{"file_path", path}});
            if (!diff || diff->empty()) continue;
            blocks.push_back(ToolResultBlock{.tool_use_id = ToolUseID(generate_id()),
                                             .tool_name = std::string(tool_name),
                                             .invocation_string = "",
                                             .content = DiffToolContent{.diff = *diff, .file_path = path}});
        }
    }
    return ParsedToolResultResponse{.content_blocks = std::move(blocks)};
}

std::optional<ParsedAgentResponseType> command_execution(std::string_view type, const Json& item) {
    const std::string id = text_field(item, "id");
    if (id.empty()) return std::nullopt;
    const std::string command = text_field(item, "command");
    if (type == "item.started") {
        return ParsedAssistantResponse{.message_id = AssistantMessageID(generate_id()),
                                       .content_blocks = std::vector<ContentBlockTypes>{
                                           ToolUseBlock{.id = ToolUseID(id),
                                                        .name = std::string(kCommandToolName),
                                                        .input = Json{{"command", command}}}}};
    }
    if (type == "item.completed") {
        // A failed command says so, and its exit code (when Codex gives one) ends its text.
        std::string text = text_field(item, "aggregated_output");
        const auto exit_code = item.find("exit_code");
        const bool has_exit_code = exit_code != item.end() && exit_code->is_number_integer();
        const bool is_failed =
            (has_exit_code && exit_code->get<std::int64_t>() != 0) || text_field(item, "status") == "failed";
        if (is_failed && has_exit_code) {
            if (!text.empty() && text.back() != '\n') text += '\n';
            text += fmt::format("Exit code: {}", exit_code->get<std::int64_t>());
        }
        return ParsedToolResultResponse{.content_blocks = std::vector<ToolResultBlock>{
                                            ToolResultBlock{.tool_use_id = ToolUseID(id),
                                                            .tool_name = std::string(kCommandToolName),
                                                            .invocation_string = command,
                                                            .content = GenericToolContent{.text = text},
                                                            .is_error = is_failed}}};
    }
    return std::nullopt;
}

}  // namespace codex_json_lines_detail

std::string cut_in_middle(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    constexpr std::string_view kMarker = " [...] ";
    const auto is_continuation = [&](std::size_t at) {
        return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    std::size_t head = max_bytes / 2;
    while (head > 0 && is_continuation(head)) --head;
    std::size_t tail = text.size() - (max_bytes - max_bytes / 2);
    while (tail < text.size() && is_continuation(tail)) ++tail;
    return std::string(text.substr(0, head)) + std::string(kMarker) + std::string(text.substr(tail));
}

std::string_view codex_change_tool_name(std::string_view kind) {
    if (kind == "update") return EDIT_TOOL_NAME;
    if (kind == "add") return WRITE_TOOL_NAME;
    return {};
}

std::optional<ParsedAgentResponseType> parse_codex_json_lines(std::string_view line,
                                                              DiffTracker* diff_tracker) {
    const std::string stripped = strip_ansi_escapes(line);
    std::string_view text = stripped;
    while (!text.empty() && codex_json_lines_detail::is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && codex_json_lines_detail::is_blank(text.back())) text.remove_suffix(1);
    log::info("Parsing line: {}", decode_utf8_lossy(cut_in_middle(text, kCodexDecodeErrorLineBytes)));
    if (text.empty()) return std::nullopt;

    const json::Json parsed = json::Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        throw CodexJsonDecodeError("JSON decode error from Codex line: " +
                                   decode_utf8_lossy(cut_in_middle(text, kCodexDecodeErrorLineBytes)));
    }
    if (!parsed.is_object()) return std::nullopt;
    const std::string type = codex_json_lines_detail::text_field(parsed, "type");
    if (type == "thread.started") {
        const std::string thread_id = codex_json_lines_detail::text_field(parsed, "thread_id");
        if (thread_id.empty()) return std::nullopt;
        return ParsedInitResponse{.session_id = thread_id};
    }
    if (type == "turn.completed") {
        const auto usage = parsed.find("usage");
        const json::Json none;
        const json::Json& counts = usage != parsed.end() ? *usage : none;
        const std::int64_t total = codex_json_lines_detail::token_count(counts, "input_tokens") +
                                   codex_json_lines_detail::token_count(counts, "output_tokens");
        log::info("Returning stream end response with total tokens of {}", total);
        return ParsedStreamEndResponse{.total_tokens = total};
    }
    const auto item_found = parsed.find("item");
    if (item_found == parsed.end() || !item_found->is_object()) return std::nullopt;
    const json::Json& item = *item_found;
    const std::string item_type = codex_json_lines_detail::text_field(item, "type");
    if (item_type == "agent_message" || item_type == "reasoning") {
        return ParsedAssistantResponse{
            .message_id = AssistantMessageID(generate_id()),
            .content_blocks = std::vector<ContentBlockTypes>{
                TextBlock{.text = codex_json_lines_detail::text_field(item, "text") + "\n\n"}}};
    }
    if (item_type == "command_execution") return codex_json_lines_detail::command_execution(type, item);
    if (item_type == "file_change") return codex_json_lines_detail::file_change(item, diff_tracker);
    return std::nullopt;
}

}  // namespace drovanel
