#include "test_support/engine_runs.hpp"

#include <map>
#include <sstream>
#include <variant>

#include "core/processes/running_process.hpp"
#include "test_support/model_stand_in.hpp"

namespace drovanel::test {

void remove_docker_leftovers(const std::string& prefix) {
    const auto listed = run_blocking({"docker", "ps", "-aq", "--filter", "name=" + prefix},
                                     {.is_checked = false, .timeout = Seconds{120.0}});
    std::istringstream ids(listed.stdout);
    for (std::string id; std::getline(ids, id);)
        run_blocking({"docker", "rm", "-f", id}, {.is_checked = false, .timeout = Seconds{120.0}});
    const auto tags = run_blocking(
        {"docker", "images", "--format", "{{.Repository}}:{{.Tag}}", "--filter", "reference=" + prefix + "*"},
        {.is_checked = false, .timeout = Seconds{120.0}});
    std::istringstream names(tags.stdout);
    for (std::string tag; std::getline(names, tag);)
        run_blocking({"docker", "rmi", "-f", tag}, {.is_checked = false, .timeout = Seconds{120.0}});
}

std::string run_in_container(const std::string& container, const std::string& script) {
    return run_blocking({"docker", "exec", "--user", "drovanel", container, "sh", "-c", script},
                        {.is_checked = false, .timeout = Seconds{60.0}})
        .stdout;
}

void use_model_stand_in_for_claude_code(ConfigService& config_service) {
    config_service.set_anthropic_credentials(AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-api-e2e")});
    std::map<std::string, std::variant<std::string, Secret>> secrets;
    for (const std::string& variable : ModelStandIn::claude_code_env()) {
        const auto equals = variable.find('=');
        // The agent points the program at its proxy itself.
        if (variable.substr(0, equals) != "ANTHROPIC_BASE_URL")
            secrets[variable.substr(0, equals)] = variable.substr(equals + 1);
    }
    config_service.set_user_secrets(secrets);
}

}  // namespace drovanel::test
