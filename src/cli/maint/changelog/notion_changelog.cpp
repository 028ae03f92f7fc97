#include "cli/maint/changelog/notion_changelog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/maint/changelog/enrichment.hpp"
#include "cli/maint/changelog/markdown.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/retry/retry.hpp"

namespace drovanel::maint {

namespace {

using json::Json;

constexpr std::chrono::seconds kMinWait{2};
constexpr std::chrono::seconds kMaxWait{10};

Json text_run(std::string_view content, const std::optional<std::string>& link = std::nullopt,
              std::string_view annotation = {}) {
    Json text = Json::object();
    text["content"] = content;
    if (link) text["link"] = Json{{"url", *link}};
    Json run = Json::object();
    run["type"] = "text";
    run["text"] = std::move(text);
    if (!annotation.empty()) run["annotations"] = Json{{std::string(annotation), true}};
    return run;
}

Json block(std::string_view type, Json rich_text) {
    Json body = Json::object();
    body["rich_text"] = std::move(rich_text);
    Json result = Json::object();
    result["object"] = "block";
    result["type"] = type;
    result[std::string(type)] = std::move(body);
    return result;
}

Json paragraph(Json rich_text = Json::array()) {
    return block("paragraph", std::move(rich_text));
}

// A bold line: "<key>: <title>" with the key linked, or the title alone without key or link.
Json linked_title(const std::optional<std::string>& key, const std::optional<std::string>& url,
                  const std::string& title) {
    if (!key || !url) return paragraph(Json::array({text_run(title, std::nullopt, "bold")}));
    return paragraph(
        Json::array({text_run(*key, url, "bold"), text_run(": " + title, std::nullopt, "bold")}));
}

void add_quote(std::vector<Json>& blocks, const std::optional<std::string>& text) {
    if (!text) return;
    const std::string quote = notion_quote_text(*text);
    if (!quote.empty()) blocks.push_back(block("quote", Json::array({text_run(quote)})));
}

void add_change(std::vector<Json>& blocks, const MergeCommit& commit) {
    if (commit.linear_title) {
        blocks.push_back(linked_title(commit.linear_ticket, commit.linear_url, *commit.linear_title));
        if (commit.linear_assignee)
            blocks.push_back(paragraph(
                Json::array({text_run("Assignee: " + *commit.linear_assignee, std::nullopt, "italic")})));
        add_quote(blocks, commit.linear_description);
    }
    if (commit.mr_title) {
        const std::optional<std::string> key =
            commit.mr_number ? std::optional<std::string>("MR" + *commit.mr_number) : std::nullopt;
        blocks.push_back(linked_title(key, commit.gitlab_url, *commit.mr_title));
        if (commit.mr_author)
            blocks.push_back(
                paragraph(Json::array({text_run("Author: " + *commit.mr_author, std::nullopt, "italic")})));
        add_quote(blocks, commit.mr_description);
    }
    blocks.push_back(paragraph());
}

void add_section(std::vector<Json>& blocks, std::string_view name, std::string_view note,
                 const std::vector<MergeCommit>& commits) {
    if (commits.empty()) return;
    blocks.push_back(block("heading_2", Json::array({text_run(name)})));
    if (!note.empty()) blocks.push_back(paragraph(Json::array({text_run(note)})));
    for (const MergeCommit& commit : commits) add_change(blocks, commit);
}

Json rich_text_property(std::string_view text) {
    return Json{{"rich_text", Json::array({text_run(text)})}};
}

RetryPolicy notion_policy(const NotionRetry& retry, std::optional<std::chrono::seconds>& retry_after) {
    const RetryWait backoff =
        exponential_backoff({.multiplier = 1, .min = kMinWait, .max = kMaxWait, .exp_base = 2});
    return {.max_attempts = kNotionAttempts,
            .wait = [backoff, &retry_after](int attempt) -> std::chrono::duration<double> {
                if (retry_after) return std::min<std::chrono::duration<double>>(*retry_after, kMaxWait);
                return backoff(attempt);
            },
            .sleeper = retry.sleeper};
}

// `fn` under the Notion retry policy; a 429's Retry-After sets the next wait.
template <class F>
auto with_retry(const NotionRetry& retry, std::string_view name, F&& fn) {
    std::optional<std::chrono::seconds> retry_after;
    const RetryPolicy policy = notion_policy(retry, retry_after);
    return drovanel::retry(
        policy,
        [&] {
            try {
                return fn();
            } catch (const NotionError& e) {
                retry_after = e.retry_after();
                throw;
            }
        },
        name);
}

void archive_page(const NotionClient& notion, const std::string& page_id) {
    notion.send("PATCH", "/pages/" + page_id, Json{{"archived", true}});
}

std::string text_of_id(const Json& answer) {
    if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_string())
        throw NotionError("Notion's answer has no page id");
    return answer["id"].get<std::string>();
}

// The page with its first batch of blocks, then the others appended. A failed append archives the
// page it made and fails.
std::string create_page(const NotionClient& notion, const Json& properties, std::string_view database_id,
                        const std::vector<Json>& blocks) {
    const std::size_t batches =
        std::max<std::size_t>(1, (blocks.size() + kNotionBlocksPerRequest - 1) / kNotionBlocksPerRequest);
    const auto batch = [&](std::size_t index) {
        const auto begin = blocks.begin() + static_cast<std::ptrdiff_t>(index * kNotionBlocksPerRequest);
        const auto end = blocks.begin() + static_cast<std::ptrdiff_t>(
                                              std::min(blocks.size(), (index + 1) * kNotionBlocksPerRequest));
        return Json(std::vector<Json>(begin, end));
    };
    Json page = Json::object();
    page["parent"] = Json{{"database_id", std::string(database_id)}};
    page["properties"] = properties;
    page["children"] = batch(0);
    const std::string page_id = text_of_id(notion.send("POST", "/pages", page));
    try {
        for (std::size_t index = 1; index < batches; ++index) {
            const Json children = batch(index);
            log::info("Appending batch {} of {}, size {}", index + 1, batches, children.size());
            notion.send("PATCH", "/blocks/" + page_id + "/children", Json{{"children", children}});
        }
    } catch (const std::exception& e) {
        log::warning("Archiving the partly filled Notion page {} after: {}", page_id, e.what());
        try {
            archive_page(notion, page_id);
        } catch (const std::exception& archive_failure) {
            log::warning("Could not archive the partly filled Notion page {}: {}", page_id,
                         archive_failure.what());
        }
        throw;
    }
    return page_id;
}

}  // namespace

std::string notion_changelog_title(std::string_view from_version, std::string_view to_version) {
    return fmt::format("v{} to v{}", from_version, to_version);
}

std::string notion_quote_text(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        line = without_heading_mark(line);
        if (line.starts_with('>')) {
            line.remove_prefix(1);
            line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ')));
        }
        if (start > 0) out += '\n';
        out += line;
        start = end + 1;
    }
    if (out.size() > kNotionTextLimit) out = out.substr(0, kNotionTextLimit - 3) + "...";
    return out.find_first_not_of(" \n\t") == std::string::npos ? std::string() : out;
}

std::vector<Json> notion_changelog_blocks(const std::vector<MergeCommit>& commits) {
    const CommitCategories categories = categorize_commits(commits);
    std::vector<Json> blocks;
    add_section(blocks, "Features", "", categories.features);
    add_section(blocks, "Improvements", "", categories.improvements);
    add_section(blocks, "Bugs", "", categories.bugs);
    add_section(blocks, "No Label",
                "Linear tickets without a recognized label (Feature, Improvement, or Bug).\n",
                categories.no_label);
    add_section(blocks, "No Linear Ticket", "Anything without a linear ticket is listed below.\n",
                categories.no_linear_ticket);
    return blocks;
}

std::optional<std::string> find_notion_page(const NotionClient& notion, std::string_view database_id,
                                            std::string_view title, const NotionRetry& retry) {
    Json query = Json::object();
    query["filter"] = Json{{"property", "Name"}, {"title", Json{{"equals", std::string(title)}}}};
    const Json answer = with_retry(retry, "find_notion_page", [&] {
        return notion.send("POST", fmt::format("/databases/{}/query", database_id), query);
    });
    if (!answer.contains("results") || !answer["results"].is_array() || answer["results"].empty())
        return std::nullopt;
    return text_of_id(answer["results"][0]);
}

bool create_notion_changelog(const std::vector<MergeCommit>& commits, std::string_view database_id,
                             std::string_view from_version, std::string_view to_version,
                             const std::optional<std::string>& cut_time, const NotionRetry& retry) {
    std::optional<NotionClient> notion;
    try {
        notion = NotionClient::from_environment();
    } catch (const ChangelogError& e) {
        log::warning("Notion API key not available: {}", e.what());
        log::warning("Skipping Notion changelog creation");
        return false;
    }
    try {
        const std::string title = notion_changelog_title(from_version, to_version);
        if (const auto existing = find_notion_page(*notion, database_id, title, retry)) {
            log::info("Archiving existing Notion page: {}", *existing);
            with_retry(retry, "archive_notion_page", [&] {
                archive_page(*notion, *existing);
                return 0;
            });
        }
        Json properties = Json::object();
        properties["Name"] = Json{{"title", Json::array({text_run(title)})}};
        properties["From version"] = rich_text_property(from_version);
        properties["To version"] = rich_text_property(to_version);
        if (cut_time) properties["Cut time"] = Json{{"date", Json{{"start", *cut_time}}}};
        const std::vector<Json> blocks = notion_changelog_blocks(commits);
        with_retry(retry, "create_notion_page",
                   [&] { return create_page(*notion, properties, database_id, blocks); });
        log::info("Created Notion changelog entry for {} to {}", from_version, to_version);
        return true;
    } catch (const std::exception& e) {
        log::error("Failed to create Notion entry: {}", e.what());
        return false;
    }
}

}  // namespace drovanel::maint
