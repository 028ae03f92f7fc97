#pragma once

// What the model stand-in answers Codex with: the items of a response and the response around them.
//
//   stand_in.script(Json::array({codex::reply(Json::array({codex::command("call_1", "cat notes.txt")})),
//                                codex::message_reply("All done.")}));

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/models/json_fwd.hpp"

namespace drovanel::test::codex {

// The token counts a response reports.
struct Usage {
    int input_tokens = 10;
    int output_tokens = 5;
};

// The model's call of Codex's shell tool.
inline json::Json command(const std::string& id, const std::string& line) {
    return {{"type", "function_call"},
            {"name", "exec_command"},
            {"call_id", id},
            {"arguments", json::Json{{"cmd", line}}.dump()}};
}

// An edit through apply_patch; `body` is the patch's lines between its begin and end markers.
inline json::Json patch(const std::string& id, const std::string& body) {
    return command(id, "apply_patch <<'EOF'\n*** Begin Patch\n" + body + "*** End Patch\nEOF");
}

// The assistant's text.
inline json::Json message(const std::string& text) {
    return {
        {"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", text}}}}};
}

// One response of the `output` items.
inline json::Json reply(json::Json output, Usage usage = {}) {
    return {{"output", std::move(output)},
            {"usage", {{"input_tokens", usage.input_tokens}, {"output_tokens", usage.output_tokens}}}};
}

inline json::Json message_reply(const std::string& text) {
    return reply(json::Json::array({message(text)}));
}

inline json::Json command_reply(const std::string& id, const std::string& line) {
    return reply(json::Json::array({command(id, line)}));
}

}  // namespace drovanel::test::codex
