#pragma once

// The changelog as a page of a Notion database: the title "v<from> to v<to>", the version
// properties, and a section per category with a few blocks per change.
//
//   create_notion_changelog(commits, database_id, "1.2.0", "1.2.1", cut_time);   // true on success
//
// Looking up, archiving and creating are each tried up to three times, with exponential waits of
// 2 to 10 s between (a 429 waits for its Retry-After, at most 10 s). A creation that fails while
// appending a later batch archives the page it made before trying again, so that a title never has a
// second, half-filled page.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/maint/changelog/merge_commit.hpp"
#include "cli/maint/changelog/service_clients.hpp"
#include "core/models/json_fwd.hpp"

namespace drovanel::maint {

inline constexpr std::size_t kNotionBlocksPerRequest = 100;
inline constexpr std::size_t kNotionTextLimit = 2000;
inline constexpr int kNotionAttempts = 3;

struct NotionRetry {
    // Blocks for a wait between attempts; none: the thread sleeps. Tests count the waits instead.
    std::function<void(std::chrono::duration<double>)> sleeper;
};

// "v<from> to v<to>"
std::string notion_changelog_title(std::string_view from_version, std::string_view to_version);

// The text a quote block shows: heading marks and a leading ">" dropped from every line, cut to
// 1997 characters and "..." past 2000. Empty when nothing is left.
std::string notion_quote_text(std::string_view text);

// Every block of the page, in order.
std::vector<json::Json> notion_changelog_blocks(const std::vector<MergeCommit>& commits);

// The id of the database's page with this title, if there is one.
std::optional<std::string> find_notion_page(const NotionClient& notion, std::string_view database_id,
                                            std::string_view title, const NotionRetry& retry = {});

// Without NOTION_API_KEY: the warnings "Notion API key not available: ..." and "Skipping Notion
// changelog creation", and false. Otherwise an existing page of the same title is archived, the new
// one made; false (with "Failed to create Notion entry: ...") when the last attempt fails.
bool create_notion_changelog(const std::vector<MergeCommit>& commits, std::string_view database_id,
                             std::string_view from_version, std::string_view to_version,
                             const std::optional<std::string>& cut_time, const NotionRetry& retry = {});

}  // namespace drovanel::maint
