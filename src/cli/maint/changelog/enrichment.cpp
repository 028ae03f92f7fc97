#include "cli/maint/changelog/enrichment.hpp"

#include <algorithm>
#include <set>

#include "core/log/log.hpp"
#include "core/utils/text.hpp"

namespace drovanel::maint {

namespace {

void add_merge_request(MergeCommit& commit, const GitLabClient& gitlab) {
    const std::string& number = *commit.mr_number;
    commit.gitlab_url = gitlab.merge_request_web_url(number);
    std::set<std::string> participants;
    if (const auto request = gitlab.fetch_merge_request(number)) {
        commit.mr_title = request->title;
        commit.mr_description = request->description;
        commit.mr_author = request->author;
        participants.insert(request->people.begin(), request->people.end());
    }
    if (const auto notes = gitlab.fetch_notes(number)) {
        std::string joined;
        for (const std::string& body : notes->bodies) joined += (joined.empty() ? "" : " ") + body;
        commit.mr_comments = joined;
        participants.insert(notes->authors.begin(), notes->authors.end());
    }
    commit.mr_participants.assign(participants.begin(), participants.end());
}

std::string searched_text(const MergeCommit& commit) {
    std::string text;
    for (const std::optional<std::string>& part :
         {std::optional<std::string>(commit.commit_description), commit.branch_name, commit.mr_title,
          commit.mr_description, commit.mr_comments}) {
        if (part && !part->empty()) text += (text.empty() ? "" : " ") + *part;
    }
    return text;
}

void add_issue(MergeCommit& commit, const LinearClient& linear) {
    const auto issue = linear.fetch_issue(*commit.linear_ticket);
    if (!issue) return;
    commit.linear_title = issue->title;
    commit.linear_description = issue->description;
    commit.linear_url = issue->url;
    commit.linear_assignee = issue->assignee;
    commit.linear_labels = issue->labels;
    if (issue->discord_url) commit.upstream_discord_url = issue->discord_url;
}

bool has_label(const MergeCommit& commit, std::string_view label) {
    return std::any_of(commit.linear_labels.begin(), commit.linear_labels.end(),
                       [&](const std::string& name) { return ascii_lower(name) == label; });
}

}  // namespace

std::vector<MergeCommit> enrich_merge_commits(std::vector<MergeCommit> commits, const GitLabClient& gitlab,
                                              const std::optional<LinearClient>& linear) {
    for (std::size_t i = 0; i < commits.size(); ++i) {
        MergeCommit& commit = commits[i];
        log::info("Processing commit {}/{}: {} (MR: {})", i + 1, commits.size(), commit.commit_hash,
                  commit.mr_number.value_or("none"));
        if (commit.mr_number) add_merge_request(commit, gitlab);
        const std::string text = searched_text(commit);
        const std::vector<std::string> tickets = find_ticket_keys(text);
        if (!tickets.empty()) {
            commit.linear_ticket = tickets.front();
            if (linear) add_issue(commit, *linear);
        }
        if (!commit.upstream_discord_url) {
            const std::vector<std::string> links = find_discord_links(text);
            if (!links.empty()) commit.upstream_discord_url = links.front();
        }
    }
    log::info("Processed {} commits", commits.size());
    return commits;
}

CommitCategories categorize_commits(const std::vector<MergeCommit>& commits) {
    CommitCategories categories;
    for (const MergeCommit& commit : commits) {
        if (!commit.linear_ticket) {
            categories.no_linear_ticket.push_back(commit);
        } else if (has_label(commit, "feature")) {
            categories.features.push_back(commit);
        } else if (has_label(commit, "improvement")) {
            categories.improvements.push_back(commit);
        } else if (has_label(commit, "bug")) {
            categories.bugs.push_back(commit);
        } else {
            categories.no_label.push_back(commit);
        }
    }
    return categories;
}

}  // namespace drovanel::maint
