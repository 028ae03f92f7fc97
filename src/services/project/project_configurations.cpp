#include "services/project/project_configurations.hpp"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/errors/errors.hpp"
#include "core/log/log.hpp"

namespace drovanel {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTopLevelKey = "project_configurations";

Json parse_object(std::string_view text, std::string_view what) {
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) throw ValueError(fmt::format("{} is no valid JSON", what));
    if (!parsed.is_object()) throw ValueError(fmt::format("{} is no JSON object", what));
    return parsed;
}

std::optional<std::string> text_at(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

StoredProjectConfigurations parse_project_configurations(std::string_view text) {
    const Json file = parse_object(text, "The project configuration file");
    StoredProjectConfigurations configurations;
    const auto entries = file.find(kTopLevelKey);
    if (entries == file.end() || !entries->is_object()) return configurations;
    for (const auto& [project_id, entry] : entries->items()) {
        if (!entry.is_object()) continue;
        StoredProjectConfiguration stored;
        if (auto token = text_at(entry, "gitlab_token")) stored.gitlab_token = Secret(std::move(*token));
        stored.gitlab_url = text_at(entry, "gitlab_url");
        stored.token_expires_at_iso = text_at(entry, "token_expires_at_iso");
        stored.claude_workspace_settings = text_at(entry, "claude_workspace_settings");
        configurations.emplace(project_id, std::move(stored));
    }
    return configurations;
}

std::string dump_project_configurations(const StoredProjectConfigurations& configurations) {
    Json entries = Json::object();
    for (const auto& [project_id, stored] : configurations) {
        Json entry = Json::object();
        if (stored.gitlab_token) entry["gitlab_token"] = stored.gitlab_token->unwrap();
        if (stored.gitlab_url) entry["gitlab_url"] = *stored.gitlab_url;
        if (stored.token_expires_at_iso) entry["token_expires_at_iso"] = *stored.token_expires_at_iso;
        if (stored.claude_workspace_settings)
            entry["claude_workspace_settings"] = *stored.claude_workspace_settings;
        entries[project_id] = std::move(entry);
    }
    Json file = Json::object();
    file[std::string(kTopLevelKey)] = std::move(entries);
    return file.dump(2, ' ', false, Json::error_handler_t::replace);
}

GatewayTokenReply parse_gateway_token_reply(std::string_view text) {
    const Json reply = parse_object(text, "The gateway's reply");
    GatewayTokenReply result;
    if (auto token = text_at(reply, "accessToken")) result.access_token = Secret(std::move(*token));
    result.url = text_at(reply, "url");
    return result;
}

LocalTimestamp to_local_timestamp(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto micros = time_point_cast<microseconds>(now);
    const std::time_t seconds =
        system_clock::to_time_t(time_point_cast<system_clock::duration>(floor<std::chrono::seconds>(micros)));
    std::tm local{};
    localtime_r(&seconds, &local);
    return LocalTimestamp(micros.time_since_epoch()) + std::chrono::seconds(local.tm_gmtoff);
}

std::string format_local_iso(LocalTimestamp time) {
    using namespace std::chrono;
    const auto whole = floor<seconds>(time);
    const auto micros = (time - whole).count();
    std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", whole);
    if (micros != 0) text += fmt::format(".{:06}", micros);
    return text;
}

bool is_token_due_for_renewal(const std::optional<std::string>& token_expires_at_iso, LocalTimestamp now) {
    if (!token_expires_at_iso || token_expires_at_iso->empty()) {
        log::debug("No token expiration time set, considering token expired");
        return true;
    }
    // Read as UTC, the expiry is the same naive local time as `now`.
    const std::optional<Timestamp> expires_at = parse_iso8601(*token_expires_at_iso);
    if (!expires_at) {
        log::error("Invalid token expiration format: {}, considering token expired", *token_expires_at_iso);
        return true;
    }
    if (*expires_at <= now) {
        log::debug("GitLab token expired at {}, current time is {}", *token_expires_at_iso,
                   format_local_iso(now));
        return true;
    }
    if (*expires_at <= now + std::chrono::days(1)) {
        log::debug("GitLab token expires at {} (within 24 hours)", *token_expires_at_iso);
        return true;
    }
    log::debug("GitLab token is still valid, expires at {}", *token_expires_at_iso);
    return false;
}

}  // namespace drovanel
