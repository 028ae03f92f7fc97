#include "agents/claude_code/claude_code_agent.hpp"

#include <filesystem>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agents/claude_code/claude_settings.hpp"
#include "config/constants.hpp"
#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {
namespace claude_code_agent_detail {

constexpr std::string_view kApiKeyVariable = "ANTHROPIC_API_KEY";
constexpr std::string_view kBedrockKeyVariable = "AWS_BEARER_TOKEN_BEDROCK";
constexpr std::string_view kUseBedrockVariable = "CLAUDE_CODE_USE_BEDROCK";
constexpr std::string_view kAuthTokenVariable = "TELVO_ANTHROPIC_AUTH_TOKEN";
constexpr std::string_view kBaseUrlVariable = "ANTHROPIC_BASE_URL";
constexpr std::string_view kSnapshotPathVariable = "SNAPSHOT_PATH";
// The proxy program and the interpreter the control plane carries for it.
constexpr std::string_view kProxyInterpreter = "/telvo/nix_bin/bash";
constexpr std::string_view kProxyProgram = "/telvo/claude_code_proxy";

// What one kind of credentials sets in the secrets; the variables of the other kinds go.
struct CredentialVariables {
    std::vector<std::pair<std::string_view, Secret>> set;
    std::vector<std::string_view> removed;
};

CredentialVariables credential_variables(const AnthropicCredentials& credentials) {
    return std::visit(
        [](const auto& held) -> CredentialVariables {
            using Kind = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Kind, AnthropicApiKey>) {
                return {.set = {{kApiKeyVariable, held.anthropic_api_key}},
                        .removed = {kBedrockKeyVariable, kUseBedrockVariable, kAuthTokenVariable}};
            } else if constexpr (std::is_same_v<Kind, AWSBedrockApiKey>) {
                return {
                    .set = {{kBedrockKeyVariable, held.bedrock_api_key}, {kUseBedrockVariable, Secret("1")}},
                    .removed = {kApiKeyVariable, kAuthTokenVariable}};
            } else {
                return {.set = {{kAuthTokenVariable, held.access_token}},
                        .removed = {kApiKeyVariable, kBedrockKeyVariable, kUseBedrockVariable}};
            }
        },
        credentials);
}

}  // namespace claude_code_agent_detail

ClaudeCodeSDKAgent::ClaudeCodeSDKAgent(DefaultAgentWrapperFields fields,
                                       ClaudeCodeSDKAgentConfig agent_config,
                                       std::optional<std::string> snapshot)
    : DefaultAgentWrapper(std::move(fields)),
      config(std::move(agent_config)),
      snapshot_path(std::move(snapshot)),
      process_manager_(
          {.agent = "Claude Code",
           .output_queue = output_message_queue(),
           .is_removed = [this](const AgentMessageID& message_id) { return is_removed(message_id); },
           // The user's current credentials reach every run.
           .before_request = [this] { update_credentials(); }}) {}

// The manager's own destructor ends a run still going; nothing else is left to stop here.
ClaudeCodeSDKAgent::~ClaudeCodeSDKAgent() = default;

void ClaudeCodeSDKAgent::do_start() {
    process_manager_.set(std::make_unique<ClaudeProcessManager>(process_manager_fields()));
}

bool ClaudeCodeSDKAgent::do_push_message(const AnyMessage& message) {
    return process_manager_.route(message);
}

void ClaudeCodeSDKAgent::update_credentials() {
    do_load_credentials(current_anthropic_credentials());
}

void ClaudeCodeSDKAgent::do_load_credentials(
    const std::optional<AnthropicCredentials>& anthropic_credentials) {
    if (!anthropic_credentials) throw ValueError("Anthropic credentials must be set");
    claude_code_agent_detail::CredentialVariables variables =
        claude_code_agent_detail::credential_variables(*anthropic_credentials);
    secrets()->update([&](std::map<std::string, Secret>& secrets) {
        for (const std::string_view name : variables.removed) secrets.erase(std::string(name));
        for (auto& [name, value] : variables.set)
            secrets.insert_or_assign(std::string(name), std::move(value));
    });
    // Before every request (the user's credentials may have changed), but written only when they
    // have: unchanged files cost no exec.
    populate_claude_settings(settings_files_, *anthropic_credentials);
}

void ClaudeCodeSDKAgent::do_initialize_for_testing(const AnthropicCredentials& anthropic_credentials) {
    std::map<std::string, Secret> proxy_secrets = secrets()->copy();
    if (proxy_secrets.contains(std::string(claude_code_agent_detail::kApiKeyVariable))) {
        throw ValueError("In testing the user's secrets must not hold ANTHROPIC_API_KEY");
    }
    const auto* api_key = std::get_if<AnthropicApiKey>(&anthropic_credentials);
    if (api_key == nullptr) throw ValueError("In testing the Anthropic credentials must be an API key");
    // Checked before the proxy starts, so that a refused start leaves no proxy behind.
    if (const auto found = proxy_secrets.find(std::string(claude_code_agent_detail::kBaseUrlVariable));
        found != proxy_secrets.end() && !found->second.unwrap().empty()) {
        throw ValueError(
            "In testing but ANTHROPIC_BASE_URL was set, this should not happen. The tests override this "
            "variable "
            "to implement LLM caching.");
    }

    if (snapshot_path) {
        if (!std::filesystem::exists(*snapshot_path)) {
            log::error("Missing snapshot file {} for test", *snapshot_path);
            throw ValueError(fmt::format("Missing snapshot file {} for test", *snapshot_path));
        }
        proxy_secrets.insert_or_assign(std::string(claude_code_agent_detail::kSnapshotPathVariable),
                                       Secret(PROXY_CACHE_PATH()));
        environment.copy_from_local(*snapshot_path, PROXY_CACHE_PATH(), false);
    } else {
        proxy_secrets.insert_or_assign(std::string(claude_code_agent_detail::kApiKeyVariable),
                                       api_key->anthropic_api_key);
    }
    std::vector<std::string> names;
    names.reserve(proxy_secrets.size());
    for (const auto& [name, value] : proxy_secrets) names.push_back(name);
    log::info("Starting the Claude Code proxy with the variables {}", fmt::join(names, ", "));
    proxy_process_ =
        environment.run_process_in_background({std::string(claude_code_agent_detail::kProxyInterpreter),
                                               std::string(claude_code_agent_detail::kProxyProgram)},
                                              {.secrets = std::move(proxy_secrets)});

    log::debug("Forcing an override of ANTHROPIC_BASE_URL to localhost for testing");
    secrets()->set(std::string(claude_code_agent_detail::kBaseUrlVariable),
                   Secret(fmt::format("http://127.0.0.1:{}", kClaudeCodeProxyPort)));
}

void ClaudeCodeSDKAgent::do_terminate(double force_kill_seconds) {
    process_manager_.terminate(force_kill_seconds);
}

std::optional<int> ClaudeCodeSDKAgent::poll() {
    if (process_manager_.has_failed()) set_exit_code(AGENT_EXIT_CODE_SHUTDOWN_DUE_TO_EXCEPTION);
    return DefaultAgentWrapper::poll();
}

int ClaudeCodeSDKAgent::wait(double timeout_seconds) {
    return process_manager_.wait(timeout_seconds, [this] { return poll(); });
}

}  // namespace drovanel
