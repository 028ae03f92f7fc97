#pragma once

// The two changelog commands of `drovanel_dev`, run in a checkout of this repository:
//
//   drovanel_dev generate-changelog FROM_VERSION [TO_VERSION] [-o FILE] [-f jsonl|markdown]
//                                   [-t TEMPLATE] [-n DATABASE_ID]
//   drovanel_dev generate-most-recent-changelog [-n DATABASE_ID]
//
// Each returns the program's exit status; an error they throw ends the program with status 1.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/maint/changelog/notion_changelog.hpp"
#include "core/git/computing_environment.hpp"

namespace drovanel::maint {

inline constexpr std::string_view kNotionDatabaseVariable = "AUTOMATED_CHANGELOG_NOTION_DATABASE_ID";
// The changelog database of the maker's workspace.
inline constexpr std::string_view kDefaultNotionDatabaseId = "1f3c9a0e8d2b4c6f9e7a5b3d1c0e2f4a";

// AUTOMATED_CHANGELOG_NOTION_DATABASE_ID when set, else the maker's database.
std::string default_notion_database_id();

struct GenerateChangelogOptions {
    std::string from_version;
    std::string to_version = "HEAD";
    // Standard output when absent.
    std::optional<std::filesystem::path> output;
    // "jsonl" or "markdown", in any case.
    std::string format = "jsonl";
    std::optional<std::filesystem::path> template_path;
    // Empty: no Notion page.
    std::string notion_database_id;
    NotionRetry notion_retry;
};

// The GitLab client comes first (GitLabClient::from_environment), so that a missing token fails the
// command before git or any service is asked anything.
int generate_changelog(const GitLabClient& gitlab, const ComputingEnvironment& repo,
                       const GenerateChangelogOptions& options);

// The newest version's changelog as a Notion page, unless the database has one already.
int generate_most_recent_changelog(const GitLabClient& gitlab, const ComputingEnvironment& repo,
                                   const std::string& notion_database_id,
                                   const NotionRetry& notion_retry = {});

}  // namespace drovanel::maint
