#pragma once

// The stored form of each project's configuration (configuration/project_config.json), the
// gateway's token reply and the mirror token's expiry times. Pure functions over texts, so the
// readers of outside input can be fuzzed on their own.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/time.hpp"
#include "core/secrets/secret.hpp"

namespace drovanel {

// One project's entry of the file. A field is present only after a value for it was received.
struct StoredProjectConfiguration {
    std::optional<Secret> gitlab_token;
    std::optional<std::string> gitlab_url;
    // Local date and time without zone.
    std::optional<std::string> token_expires_at_iso;
    // The workspace settings object as JSON text.
    std::optional<std::string> claude_workspace_settings;
    bool operator==(const StoredProjectConfiguration&) const = default;
};

// Project id text -> entry.
using StoredProjectConfigurations = std::map<std::string, StoredProjectConfiguration>;

// The entries of the file's text. Keys that are not texts and values of the wrong kind are
// skipped; a top level without "project_configurations" gives none. ValueError when the text is
// no JSON object.
StoredProjectConfigurations parse_project_configurations(std::string_view text);

// The file's text, indented by 2, tokens in the clear: the file is readable by its owner only.
std::string dump_project_configurations(const StoredProjectConfigurations& configurations);

// The token and the mirror repository URL of the gateway's reply ("accessToken", "url"); each
// absent when missing or not a text. ValueError when the reply is no JSON object.
struct GatewayTokenReply {
    std::optional<Secret> access_token;
    std::optional<std::string> url;
};
GatewayTokenReply parse_gateway_token_reply(std::string_view text);

// Local wall-clock time without zone, held in a Timestamp as though it were UTC.
using LocalTimestamp = Timestamp;

// The local time of `now` on this machine.
LocalTimestamp to_local_timestamp(std::chrono::system_clock::time_point now);

// "2026-01-12T09:30:05", with ".123456" when the microseconds are not zero.
std::string format_local_iso(LocalTimestamp time);

// Whether a token with this stored expiry is to be renewed at local time `now`: no expiry, an
// unreadable one, or one no later than a day from now.
bool is_token_due_for_renewal(const std::optional<std::string>& token_expires_at_iso, LocalTimestamp now);

}  // namespace drovanel
