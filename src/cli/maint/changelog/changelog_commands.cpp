#include "cli/maint/changelog/changelog_commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "cli/maint/changelog/changelog_git.hpp"
#include "cli/maint/changelog/enrichment.hpp"
#include "cli/maint/changelog/markdown.hpp"
#include "cli/maint/changelog/merge_commit.hpp"
#include "cli/maint/changelog/service_clients.hpp"
#include "core/log/log.hpp"
#include "core/utils/text.hpp"

namespace drovanel::maint {

namespace {

void write_text(const std::optional<std::filesystem::path>& output, const std::string& text) {
    if (!output) {
        std::cout << text << std::flush;
        return;
    }
    std::ofstream out(*output, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw ChangelogError("Cannot write " + output->string());
}

}  // namespace

std::string default_notion_database_id() {
    const char* value = std::getenv(std::string(kNotionDatabaseVariable).c_str());
    return value != nullptr ? std::string(value) : std::string(kDefaultNotionDatabaseId);
}

int generate_changelog(const GitLabClient& gitlab, const ComputingEnvironment& repo,
                       const GenerateChangelogOptions& options) {
    const std::string format = ascii_lower(options.format);
    if (format != "jsonl" && format != "markdown") {
        log::error("Unknown format: {}. Use 'jsonl' or 'markdown'", options.format);
        return 1;
    }
    const std::optional<LinearClient> linear = LinearClient::from_environment();
    log::info("Generating changelog from {} to {}", options.from_version, options.to_version);
    std::vector<MergeCommit> commits = get_merge_commits(repo, options.from_version, options.to_version);
    if (commits.empty()) {
        log::error("No commits found");
        return 1;
    }
    commits = enrich_merge_commits(std::move(commits), gitlab, linear);
    const std::optional<std::string> cut_time = get_commit_timestamp(repo, options.to_version);
    if (format == "markdown") {
        write_text(options.output, generate_markdown_changelog(options.from_version, options.to_version,
                                                               commits, cut_time, options.template_path));
        if (options.output) log::info("Markdown changelog written to {}", options.output->string());
    } else {
        std::string lines;
        for (const MergeCommit& commit : commits) lines += merge_commit_json_line(commit) + "\n";
        write_text(options.output, lines);
        if (options.output) log::info("JSONL changelog written to {}", options.output->string());
    }
    log::info("Processed {} commits", commits.size());
    if (!options.notion_database_id.empty()) {
        create_notion_changelog(commits, options.notion_database_id, options.from_version, options.to_version,
                                cut_time, options.notion_retry);
    }
    return 0;
}

int generate_most_recent_changelog(const GitLabClient& gitlab, const ComputingEnvironment& repo,
                                   const std::string& notion_database_id, const NotionRetry& notion_retry) {
    const NotionClient notion = NotionClient::from_environment();
    const std::vector<std::string> versions = get_versions(repo);
    if (versions.size() < 2) {
        log::error("Need at least 2 versions, found {}", versions.size());
        return 1;
    }
    const std::string& latest = versions[0];
    const std::string& previous = versions[1];
    const std::string title = notion_changelog_title(previous, latest);
    if (const auto existing = find_notion_page(notion, notion_database_id, title, notion_retry)) {
        log::info("Changelog for {} already exists in Notion (page {})", title, *existing);
        log::info("Skipping changelog generation");
        return 0;
    }
    log::info("No existing changelog found. Generating changelog from {} to {}...", previous, latest);
    std::vector<MergeCommit> commits = get_merge_commits(repo, previous, latest);
    if (commits.empty()) {
        log::error("No commits found");
        return 1;
    }
    commits = enrich_merge_commits(std::move(commits), gitlab, LinearClient::from_environment());
    if (!create_notion_changelog(commits, notion_database_id, previous, latest,
                                 get_commit_timestamp(repo, latest), notion_retry)) {
        log::error("Failed to generate changelog");
        return 1;
    }
    log::info("Successfully generated changelog for {} to {}", previous, latest);
    return 0;
}

}  // namespace drovanel::maint
