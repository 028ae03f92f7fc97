#pragma once

// One change of a release: a merge commit into main, with what GitLab and Linear say about it.
// Written as one JSON line per change (keys in field order, absent values as null, lists as []).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "core/models/json_fwd.hpp"

namespace drovanel::maint {

struct MergeCommit {
    std::string commit_hash;  // the first 11 characters
    std::string commit_message;
    std::string commit_description;
    std::string merged_date;  // as git's "%ci" prints it
    std::optional<std::string> branch_name;
    std::optional<std::string> mr_number;
    std::optional<std::string> gitlab_url;
    std::optional<std::string> mr_title;
    std::optional<std::string> mr_description;
    std::optional<std::string> mr_comments;
    std::optional<std::string> mr_author;
    std::vector<std::string> mr_participants;
    std::optional<std::string> linear_ticket;
    std::optional<std::string> linear_url;
    std::optional<std::string> linear_title;
    std::optional<std::string> linear_description;
    std::optional<std::string> linear_assignee;
    std::optional<std::string> upstream_discord_url;
    std::vector<std::string> linear_labels;

    bool operator==(const MergeCommit&) const = default;
};
BOOST_DESCRIBE_STRUCT(MergeCommit, (),
                      (commit_hash, commit_message, commit_description, merged_date, branch_name, mr_number,
                       gitlab_url, mr_title, mr_description, mr_comments, mr_author, mr_participants,
                       linear_ticket, linear_url, linear_title, linear_description, linear_assignee,
                       upstream_discord_url, linear_labels))

// The one-line JSON form of a change.
std::string merge_commit_json_line(const MergeCommit& commit);

// The version a bump merge's one-line form names ("automated/bump-drovanel-v1.2.0" gives "1.2.0").
std::optional<std::string> bump_version_of(std::string_view one_line);

// CAP-/PROD- ticket keys in any case, upper-cased, distinct, in order of appearance.
std::vector<std::string> find_ticket_keys(std::string_view text);

// Links to Discord channel messages, distinct, in order of appearance.
std::vector<std::string> find_discord_links(std::string_view text);

inline constexpr std::string_view kDiscordHost = "https://discord.com";

}  // namespace drovanel::maint

DROVANEL_DECLARE_JSON(drovanel::maint::MergeCommit);
