#pragma once

// The Anthropic credentials the system holds, the file `credentials.json` that keeps them, and the
// records that carry Claude Code configuration to the agents. Secret fields are Secrets: every text
// and JSON form shows the mask, except the credentials file and the files written for the agents.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/models/json_traits.hpp"
#include "core/models/model.hpp"
#include "core/secrets/secret.hpp"

namespace drovanel {

// Public OAuth client id of the Claude Code application. Placeholder until the release sets the
// registered one.
inline constexpr std::string_view CLAUDE_CODE_CLIENT_ID = "00000000-0000-4000-8000-000000000000";

// Subscription tokens are refreshed when less than this is left.
inline constexpr std::int64_t REFRESH_TOKEN_EXPIRY_BUFFER_SECONDS = 3600;

// What agents see in place of the refresh token: the vendor's prefix, 86 "x", "-" and 8 "x".
extern const std::string kMaskedRefreshToken;

struct AnthropicApiKey {
    static constexpr std::string_view object_type = "AnthropicApiKey";
    static constexpr std::string_view required_fields[] = {"anthropic_api_key"};

    Secret anthropic_api_key;
    // False for keys the user typed in.
    bool generated_from_oauth = true;

    bool operator==(const AnthropicApiKey&) const = default;
};
BOOST_DESCRIBE_STRUCT(AnthropicApiKey, (), (anthropic_api_key, generated_from_oauth))

struct AWSBedrockApiKey {
    static constexpr std::string_view object_type = "AWSBedrockApiKey";
    static constexpr std::string_view required_fields[] = {"bedrock_api_key"};

    Secret bedrock_api_key;

    bool operator==(const AWSBedrockApiKey&) const = default;
};
BOOST_DESCRIBE_STRUCT(AWSBedrockApiKey, (), (bedrock_api_key))

struct ClaudeOauthCredentials {
    static constexpr std::string_view object_type = "ClaudeOauthCredentials";
    static constexpr std::string_view required_fields[] = {
        "access_token", "refresh_token", "expires_at_unix_ms", "scopes", "subscription_type"};

    Secret access_token;
    Secret refresh_token;
    std::int64_t expires_at_unix_ms = 0;
    std::vector<std::string> scopes;
    std::string subscription_type;

    // The credentials file Claude Code reads inside an agent's container: {"claudeAiOauth": {...}}
    // with the access token and, unless asked otherwise, the masked refresh token, so that only this
    // backend ever holds the real one.
    std::string convert_to_claude_code_credentials_json(bool mask_refresh_token = true) const;

    bool operator==(const ClaudeOauthCredentials&) const = default;
};
BOOST_DESCRIBE_STRUCT(ClaudeOauthCredentials, (),
                      (access_token, refresh_token, expires_at_unix_ms, scopes, subscription_type))

// Told apart by "object_type".
using AnthropicCredentials = std::variant<AnthropicApiKey, AWSBedrockApiKey, ClaudeOauthCredentials>;

// The content of credentials.json.
struct Credentials {
    static constexpr std::string_view required_fields[] = {"anthropic"};
    AnthropicCredentials anthropic;
    bool operator==(const Credentials&) const = default;
};
BOOST_DESCRIBE_STRUCT(Credentials, (), (anthropic))

// The token reply of Anthropic's sign-in.
struct TokenResponse {
    static constexpr std::string_view required_fields[] = {"access_token", "refresh_token", "expires_in",
                                                           "scope"};
    Secret access_token;
    Secret refresh_token;
    std::int64_t expires_in = 0;  // seconds
    std::string scope;            // scopes separated by blanks
    bool operator==(const TokenResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(TokenResponse, (), (access_token, refresh_token, expires_in, scope))

struct ClaudeGlobalConfiguration {
    // The user's Claude settings.json: a JSON object.
    std::optional<json::Json> settings;
    // File name -> file text.
    std::optional<std::map<std::string, std::string>> subagents;

    void validate() const;
    bool operator==(const ClaudeGlobalConfiguration&) const = default;
};
BOOST_DESCRIBE_STRUCT(ClaudeGlobalConfiguration, (), (settings, subagents))

struct GlobalAnthropicConfiguration {
    std::optional<AnthropicCredentials> anthropic_credentials;
    std::optional<ClaudeGlobalConfiguration> claude_config;
    bool operator==(const GlobalAnthropicConfiguration&) const = default;
};
BOOST_DESCRIBE_STRUCT(GlobalAnthropicConfiguration, (), (anthropic_credentials, claude_config))

struct ProjectConfiguration {
    std::optional<Secret> gitlab_token;
    std::optional<std::string> gitlab_url;
    std::optional<std::string> token_expires_at_iso;
    // The workspace's Claude settings.local.json: a JSON object.
    std::optional<json::Json> claude_workspace_settings;

    void validate() const;
    bool operator==(const ProjectConfiguration&) const = default;
};
BOOST_DESCRIBE_STRUCT(ProjectConfiguration, (),
                      (gitlab_token, gitlab_url, token_expires_at_iso, claude_workspace_settings))

// The text of credentials.json: {"anthropic": {"object_type": ..., fields in order}} on one line, with a
// blank after each comma and colon, secrets in plain text, no final line break.
std::string credentials_file_text(const AnthropicCredentials& anthropic_credentials);

// Writes credentials.json at `path` (creating its folder), replacing it in one step and readable by the
// owner only, so that neither a crash nor another local user can cost or see the refresh token.
void populate_anthropic_credentials_file(const std::filesystem::path& path,
                                         const AnthropicCredentials& anthropic_credentials);

namespace config_detail {

// JSON text in the spacing of Python's json.dumps: ", " and ": " between items, non-ASCII characters
// as \u escapes.
std::string dump_spaced_json(const json::Json& value);

// Writes `text` to `path` through a temporary sibling renamed into place; the file gets mode 0600 from
// its creation on and is flushed to disk before the rename.
void write_private_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace config_detail

DROVANEL_DECLARE_JSON(Credentials);
DROVANEL_DECLARE_JSON(TokenResponse);
DROVANEL_DECLARE_JSON(GlobalAnthropicConfiguration);
DROVANEL_DECLARE_JSON(ProjectConfiguration);

}  // namespace drovanel
