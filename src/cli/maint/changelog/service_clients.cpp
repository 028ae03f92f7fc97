#include "cli/maint/changelog/service_clients.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/maint/changelog/merge_commit.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"

namespace drovanel::maint {

namespace {

constexpr std::string_view kLinearIssueQuery =
    "query Issue($id: String!) { issue(id: $id) { id title description url assignee { name email } "
    "labels { nodes { name } } attachments { nodes { url title } } } }";

std::optional<std::string> environment_value(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> text_at(const json::Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(std::string(key));
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::string> username_of(const json::Json& person) {
    return text_at(person, "username");
}

// The user names of a list of people (assignees, reviewers); other values give none.
std::vector<std::string> usernames_in(const json::Json& object, std::string_view key) {
    std::vector<std::string> names;
    if (!object.contains(std::string(key)) || !object[std::string(key)].is_array()) return names;
    for (const json::Json& person : object[std::string(key)]) {
        if (auto name = username_of(person)) names.push_back(*name);
    }
    return names;
}

std::optional<std::string> header_value(const http::Response& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return value;
    }
    return std::nullopt;
}

}  // namespace

std::string without_secret(std::string text, const Secret& secret) {
    const std::string& value = secret.unwrap();
    if (value.empty()) return text;
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + kSecretMask.size()))
        text.replace(at, value.size(), kSecretMask);
    return text;
}

std::string service_base_url(std::string_view variable, std::string_view default_url) {
    std::string url = environment_value(variable).value_or(std::string(default_url));
    while (url.ends_with('/')) url.pop_back();
    if (!url.starts_with("https://") && !http::is_loopback_http(url)) {
        throw ValueError(fmt::format("{} must be an https URL (or plain http to loopback), not {}", variable,
                                     http::redact_url_credentials(url)));
    }
    return url;
}

GitLabClient GitLabClient::from_environment() {
    auto token = environment_value("GITLAB_TOKEN");
    if (!token) token = environment_value("GITLAB_ACCESS_TOKEN");
    if (!token) throw ChangelogError(std::string(kMissingGitlabToken));
    return GitLabClient(
        service_base_url(kGitlabUrlVariable, kGitlabDefaultUrl),
        environment_value(kGitlabProjectIdVariable).value_or(std::string(kGitlabDefaultProjectId)),
        Secret(std::move(*token)));
}

std::string GitLabClient::merge_request_web_url(std::string_view mr_number) const {
    return fmt::format("{}/{}/-/merge_requests/{}", web_url_, kGitlabProjectPath, mr_number);
}

http::Response GitLabClient::get(const std::string& path_and_query) const {
    return http::send({.method = "GET",
                       .url = fmt::format("{}/api/v4/projects/{}{}", web_url_, project_id_, path_and_query),
                       .headers = {{"PRIVATE-TOKEN", token_.unwrap()}},
                       .timeout = kTimeout});
}

std::optional<MergeRequestFacts> GitLabClient::fetch_merge_request(std::string_view mr_number) const {
    try {
        const http::Response response = get(fmt::format("/merge_requests/{}", mr_number));
        if (response.status != 200) {
            log::warning("Failed to fetch GitLab MR !{}: HTTP {}", mr_number, response.status);
            return std::nullopt;
        }
        const json::Json request = json::parse_text(response.body, "GitLab merge request");
        MergeRequestFacts facts{.title = text_at(request, "title"),
                                .description = text_at(request, "description")};
        if (request.contains("author")) facts.author = username_of(request["author"]);
        if (facts.author) facts.people.push_back(*facts.author);
        for (std::string_view key : {"assignees", "reviewers"}) {
            for (std::string& name : usernames_in(request, key)) facts.people.push_back(std::move(name));
        }
        return facts;
    } catch (const std::exception& e) {
        log::warning("Failed to fetch GitLab MR !{}: {}", mr_number, without_secret(e.what(), token_));
        return std::nullopt;
    }
}

std::optional<MergeRequestNotes> GitLabClient::fetch_notes(std::string_view mr_number) const {
    MergeRequestNotes notes;
    std::string page = "1";
    for (int read = 0; read < kMaxNotePages && !page.empty(); ++read) {
        try {
            const http::Response response = get(
                fmt::format("/merge_requests/{}/notes?per_page={}&page={}", mr_number, kNotesPerPage, page));
            if (response.status != 200) throw Error(fmt::format("HTTP {}", response.status));
            const json::Json list = json::parse_text(response.body, "GitLab notes");
            if (!list.is_array()) throw Error("the answer is not a list of notes");
            for (const json::Json& note : list) {
                if (auto body = text_at(note, "body")) notes.bodies.push_back(*body);
                if (note.contains("author")) {
                    if (auto author = username_of(note["author"])) notes.authors.push_back(*author);
                }
            }
            page = header_value(response, "X-Next-Page").value_or("");
        } catch (const std::exception& e) {
            log::warning("Failed to fetch the notes of GitLab MR !{} (page {}): {}", mr_number, page,
                         without_secret(e.what(), token_));
            if (read == 0) return std::nullopt;
            break;
        }
    }
    return notes;
}

std::optional<LinearClient> LinearClient::from_environment() {
    auto key = environment_value("LINEAR_API_KEY");
    if (!key) return std::nullopt;
    return LinearClient(service_base_url(kLinearUrlVariable, kLinearDefaultUrl), Secret(std::move(*key)));
}

std::optional<LinearIssue> LinearClient::fetch_issue(std::string_view ticket_id) const {
    try {
        json::Json body = json::Json::object();
        body["query"] = kLinearIssueQuery;
        body["variables"] = json::Json::object();
        body["variables"]["id"] = ticket_id;
        const http::Response response =
            http::send({.method = "POST",
                        .url = url_,
                        .headers = {{"Authorization", key_.unwrap()}, {"Content-Type", "application/json"}},
                        .body = json::to_text(body),
                        .timeout = kTimeout});
        if (response.status != 200) throw Error(fmt::format("HTTP {}", response.status));
        const json::Json answer = json::parse_text(response.body, "Linear answer");
        if (answer.contains("errors")) {
            const json::Json& errors = answer["errors"];
            const bool has_message = errors.is_array() && !errors.empty();
            throw Error(has_message ? text_at(errors[0], "message").value_or(json::to_text(errors))
                                    : json::to_text(errors));
        }
        if (!answer.contains("data") || !answer["data"].is_object() || !answer["data"].contains("issue") ||
            !answer["data"]["issue"].is_object())
            throw Error("issue not found");
        const json::Json& issue = answer["data"]["issue"];
        LinearIssue found{.title = text_at(issue, "title"),
                          .description = text_at(issue, "description"),
                          .url = text_at(issue, "url")};
        if (issue.contains("assignee") && issue["assignee"].is_object()) {
            found.assignee = text_at(issue["assignee"], "name");
            if (!found.assignee) found.assignee = text_at(issue["assignee"], "email");
        }
        const auto nodes = [&](std::string_view key) {
            const std::string name(key);
            const bool has_nodes = issue.contains(name) && issue[name].is_object() &&
                                   issue[name].contains("nodes") && issue[name]["nodes"].is_array();
            return has_nodes ? issue[name]["nodes"] : json::Json::array();
        };
        for (const json::Json& label : nodes("labels")) {
            if (auto name = text_at(label, "name")) found.labels.push_back(*name);
        }
        for (const json::Json& attachment : nodes("attachments")) {
            const auto url = text_at(attachment, "url");
            if (url && url->starts_with(kDiscordHost)) {
                found.discord_url = url;
                break;
            }
        }
        return found;
    } catch (const std::exception& e) {
        log::warning("Failed to fetch Linear ticket {} via API: {}", ticket_id,
                     without_secret(e.what(), key_));
        return std::nullopt;
    }
}

NotionClient NotionClient::from_environment() {
    auto key = environment_value("NOTION_API_KEY");
    if (!key) throw ChangelogError("NOTION_API_KEY environment variable is required");
    return NotionClient(service_base_url(kNotionUrlVariable, kNotionDefaultUrl), Secret(std::move(*key)));
}

json::Json NotionClient::send(std::string_view method, std::string_view path, const json::Json& body) const {
    http::Response response;
    try {
        response = http::send({.method = std::string(method),
                               .url = url_ + std::string(path),
                               .headers = {{"Authorization", "Bearer " + key_.unwrap()},
                                           {"Content-Type", "application/json"},
                                           {"Notion-Version", std::string(kNotionVersion)}},
                               .body = json::to_text(body),
                               .timeout = kTimeout});
    } catch (const std::exception& e) {
        throw NotionError(without_secret(e.what(), key_));
    }
    if (response.status == 200 || response.status == 201) {
        return response.body.empty() ? json::Json::object()
                                     : json::parse_text(response.body, "Notion answer");
    }
    std::optional<std::chrono::seconds> retry_after;
    if (response.status == 429) {
        const auto value = header_value(response, "Retry-After");
        if (value && !value->empty() &&
            std::all_of(value->begin(), value->end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            retry_after = std::chrono::seconds(std::stoll(value->substr(0, 9)));
    }
    throw NotionError(fmt::format("{} {} answered {}: {}", method, path, response.status,
                                  without_secret(response.body.substr(0, 500), key_)),
                      retry_after);
}

}  // namespace drovanel::maint
