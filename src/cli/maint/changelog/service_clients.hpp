#pragma once

// Small clients of the three outside services the changelog reads and writes, each over the one HTTP
// client (core/http) with its base URL and credential from the environment. Base URLs are https, or
// plain http to a loopback address (the tests' stand-ins). Credentials are Secrets: they reach only
// the request's headers, never a log line or an error text.
//
//   const GitLabClient gitlab = GitLabClient::from_environment();   // throws without a token
//   if (auto request = gitlab.fetch_merge_request("123")) ...

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/http/http_client.hpp"
#include "core/models/json_fwd.hpp"
#include "core/secrets/secret.hpp"

namespace drovanel::maint {

// A changelog command cannot go on (a credential missing, a template not found...).
class ChangelogError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

inline constexpr std::string_view kGitlabUrlVariable = "GITLAB_URL";
inline constexpr std::string_view kGitlabDefaultUrl = "https://gitlab.com";
inline constexpr std::string_view kGitlabProjectIdVariable = "GITLAB_PROJECT_ID";
inline constexpr std::string_view kGitlabDefaultProjectId = "hobrenwick%2Fhobrenwick";
inline constexpr std::string_view kGitlabProjectPath = "hobrenwick/hobrenwick";
inline constexpr std::string_view kMissingGitlabToken =
    "GITLAB_TOKEN or GITLAB_ACCESS_TOKEN environment variable is required. ";
inline constexpr std::string_view kLinearUrlVariable = "LINEAR_API_URL";
inline constexpr std::string_view kLinearDefaultUrl = "https://api.linear.app/graphql";
inline constexpr std::string_view kNotionUrlVariable = "NOTION_API_URL";
inline constexpr std::string_view kNotionDefaultUrl = "https://api.notion.com/v1";
inline constexpr std::string_view kNotionVersion = "2022-06-28";

// The variable's value, else the default, without a trailing "/"; a ValueError unless it is https or
// plain http to loopback.
std::string service_base_url(std::string_view variable, std::string_view default_url);

// A merge request as GitLab describes it, with the authors of its notes.
struct MergeRequestFacts {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> author;
    // Author, assignees and reviewers, in that order (repeats kept).
    std::vector<std::string> people;
};

struct MergeRequestNotes {
    std::vector<std::string> bodies;
    std::vector<std::string> authors;
};

class GitLabClient {
  public:
    static constexpr std::chrono::seconds kTimeout{10};
    // Notes come a page of 100 at a time, following GitLab's next-page header this far at most.
    static constexpr int kNotesPerPage = 100;
    static constexpr int kMaxNotePages = 50;

    // GITLAB_TOKEN, else GITLAB_ACCESS_TOKEN; ChangelogError kMissingGitlabToken without either.
    static GitLabClient from_environment();

    // "<web host>/hobrenwick/hobrenwick/-/merge_requests/<n>"
    std::string merge_request_web_url(std::string_view mr_number) const;
    // Nothing, with a warning, when GitLab does not answer 200 with a merge request.
    std::optional<MergeRequestFacts> fetch_merge_request(std::string_view mr_number) const;
    // Every note, page after page; a failed page keeps those read before it. Nothing when the first
    // page fails.
    std::optional<MergeRequestNotes> fetch_notes(std::string_view mr_number) const;

  private:
    GitLabClient(std::string web_url, std::string project_id, Secret token)
        : web_url_(std::move(web_url)), project_id_(std::move(project_id)), token_(std::move(token)) {}
    http::Response get(const std::string& path_and_query) const;

    std::string web_url_;
    std::string project_id_;
    Secret token_;
};

// What the changelog takes of a Linear issue.
struct LinearIssue {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> url;
    // The assignee's name, else their e-mail.
    std::optional<std::string> assignee;
    std::vector<std::string> labels;
    // The first attachment on the Discord host.
    std::optional<std::string> discord_url;
};

class LinearClient {
  public:
    static constexpr std::chrono::seconds kTimeout{10};

    // Absent without LINEAR_API_KEY: then no ticket is looked up.
    static std::optional<LinearClient> from_environment();

    // Nothing, with the warning "Failed to fetch Linear ticket <id> via API: ...", on any failure (an
    // unknown issue included).
    std::optional<LinearIssue> fetch_issue(std::string_view ticket_id) const;

  private:
    LinearClient(std::string url, Secret key) : url_(std::move(url)), key_(std::move(key)) {}

    std::string url_;
    Secret key_;
};

// The request failed or Notion answered with a status the caller did not expect.
class NotionError : public Error {
  public:
    NotionError(const std::string& message, std::optional<std::chrono::seconds> retry_after = std::nullopt)
        : Error(message), retry_after_(retry_after) {}
    // Notion's Retry-After of a 429.
    const std::optional<std::chrono::seconds>& retry_after() const { return retry_after_; }

  private:
    std::optional<std::chrono::seconds> retry_after_;
};

class NotionClient {
  public:
    static constexpr std::chrono::seconds kTimeout{30};

    // ChangelogError "NOTION_API_KEY environment variable is required" without the key.
    static NotionClient from_environment();

    // The answer's JSON; NotionError for a status other than 200 or 201 and for a call without answer.
    json::Json send(std::string_view method, std::string_view path, const json::Json& body) const;

  private:
    NotionClient(std::string url, Secret key) : url_(std::move(url)), key_(std::move(key)) {}

    std::string url_;
    Secret key_;
};

// `text` with every occurrence of the secret's value replaced by the mask.
std::string without_secret(std::string text, const Secret& secret);

}  // namespace drovanel::maint
