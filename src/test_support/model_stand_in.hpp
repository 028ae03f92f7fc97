#pragma once

// The model API stand-in (the control plane's model proxy, tools/model-proxy) inside a test's container:
// copied in, started on the container's loopback where the agent programs are pointed, scripted and read
// back.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/processes/running_process.hpp"

namespace drovanel::test {

class ModelStandIn {
  public:
    static constexpr int kPort = 8082;
    static constexpr const char* kFolder = "/tmp/model-stand-in";

    // Copies the program into the running container and starts it; returns once it listens.
    explicit ModelStandIn(std::string container);

    // The replies of the next requests, in order (see the program's header for their shape).
    void script(const nlohmann::ordered_json& replies) const;
    // Every request received so far, oldest first: {"method", "path", "body"}.
    std::vector<nlohmann::ordered_json> requests() const;
    // The variables that point Claude Code at the stand-in and keep it off every other address.
    static std::vector<std::string> claude_code_env();
    // Points Codex at the stand-in through its settings file (it ignores OPENAI_BASE_URL): the
    // provider's keys go first, as top-level keys must, and its tables after what the file holds.
    // A model name Codex knows no metadata of gets the plain command tool the tests script.
    // The interactive program runs in the foreground, without the background server the test image's
    // package cannot start.
    void configure_codex(const std::string& config_path, const std::string& user) const;

  private:
    FinishedProcess exec(std::vector<std::string> command) const;

    std::string container_;
};

// Pieces of the replies `ModelStandIn::script` takes.
namespace stand_in {

inline nlohmann::ordered_json text(std::string text) {
    return {{"type", "text"}, {"text", std::move(text)}};
}

inline nlohmann::ordered_json tool_use(std::string id, std::string name, nlohmann::ordered_json input) {
    return {
        {"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}};
}

// A whole reply of `content` blocks; it stops for its tool uses when it has any.
inline nlohmann::ordered_json reply(nlohmann::ordered_json content) {
    const bool is_tool_use = content.dump().find("\"tool_use\"") != std::string::npos;
    return {{"content", std::move(content)},
            {"stop_reason", is_tool_use ? "tool_use" : "end_turn"},
            {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
}

// An HTTP error the program must not retry, answered to its next requests.
inline nlohmann::ordered_json error_reply(int status, std::string type, std::string message) {
    return {{"status", status},
            {"error", {{"type", std::move(type)}, {"message", std::move(message)}}},
            {"retry", false},
            {"times", 20}};
}

}  // namespace stand_in

}  // namespace drovanel::test
