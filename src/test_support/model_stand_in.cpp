#include "test_support/model_stand_in.hpp"

#include <string>

namespace drovanel::test {

namespace model_stand_in_detail {

// Far above what any step takes; only a hang reaches it.
constexpr Seconds kDockerTimeout{120.0};

FinishedProcess docker(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "docker");
    return run_blocking(arguments, {.timeout = kDockerTimeout});
}

}  // namespace model_stand_in_detail

ModelStandIn::ModelStandIn(std::string container) : container_(std::move(container)) {
    const std::string folder = kFolder;
    exec({"mkdir", "-p", folder});
    model_stand_in_detail::docker(
        {"cp", DROVANEL_MODEL_STAND_IN, container_ + ":" + folder + "/model-stand-in"});
    model_stand_in_detail::docker({"exec", "-d", container_, folder + "/model-stand-in", "--port",
                                   std::to_string(kPort), "--script", folder + "/replies.json", "--requests",
                                   folder + "/requests.jsonl", "--ready", folder + "/ready"});
    // Bounded: the program writes the file right after it starts listening.
    exec({"bash", "-c", "for _ in $(seq 1000); do [ -e \"$1\" ] && exit 0; sleep 0.01; done; exit 1", "-",
          folder + "/ready"});
}

void ModelStandIn::script(const nlohmann::ordered_json& replies) const {
    const std::string path = std::string(kFolder) + "/replies.json";
    // Replaced whole: the program reads the script again for every request.
    exec({"bash", "-c", "printf '%s' \"$1\" >\"$2.new\" && mv \"$2.new\" \"$2\"", "-",
          nlohmann::ordered_json{{"replies", replies}}.dump(), path});
}

std::vector<nlohmann::ordered_json> ModelStandIn::requests() const {
    const std::string path = std::string(kFolder) + "/requests.jsonl";
    const std::string text = exec({"bash", "-c", "cat \"$1\" 2>/dev/null || true", "-", path}).stdout;
    // A request is recorded by more than one write: a line without its newline is still being
    // written, and is the next call's.
    std::vector<nlohmann::ordered_json> requests;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end > start) requests.push_back(nlohmann::ordered_json::parse(text.substr(start, end - start)));
    }
    return requests;
}

std::vector<std::string> ModelStandIn::claude_code_env() {
    return {"ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(kPort), "DISABLE_TELEMETRY=1",
            "DISABLE_AUTOUPDATER=1", "DISABLE_ERROR_REPORTING=1",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
}

void ModelStandIn::configure_codex(const std::string& config_path, const std::string& user) const {
    const std::string port = std::to_string(kPort);
    const std::string head =
        "model = \"stand-in\"\nmodel_provider = \"stand-in\"\ncheck_for_update_on_startup = false\n\n";
    const std::string tail =
        "\n[analytics]\nenabled = false\n\n[features]\nplugins = false\nremote_plugin = "
        "false\nin_app_updates = false\ndaemon_auto_start = false\n\n"
        "[model_providers.stand-in]\nname = \"stand-in\"\nbase_url = \"http://127.0.0.1:" +
        port +
        "/v1\"\nwire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\n"
        "supports_websockets = false\n";
    model_stand_in_detail::docker(
        {"exec", "-u", user, container_, "bash", "-c",
         "{ printf '%s' \"$1\" && cat \"$3\" && printf '%s' \"$2\"; } >\"$3.new\" && mv \"$3.new\" \"$3\"",
         "-", head, tail, config_path});
}

FinishedProcess ModelStandIn::exec(std::vector<std::string> command) const {
    command.insert(command.begin(), {"exec", container_});
    return model_stand_in_detail::docker(std::move(command));
}

}  // namespace drovanel::test
