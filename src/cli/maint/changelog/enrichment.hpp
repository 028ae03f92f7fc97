#pragma once

// Filling in each change from its merge request on GitLab and its issue on Linear, and sorting the
// changes by what their issue's labels say.

#include <optional>
#include <vector>

#include "cli/maint/changelog/merge_commit.hpp"
#include "cli/maint/changelog/service_clients.hpp"

namespace drovanel::maint {

// Each change in order: the merge request's fields when it names one ("!123"), the first ticket key
// of its texts, the fields when a Linear client is given, and a Discord link from the issue's
// attachments or else from its texts. A failed fetch only leaves fields empty.
std::vector<MergeCommit> enrich_merge_commits(std::vector<MergeCommit> commits, const GitLabClient& gitlab,
                                              const std::optional<LinearClient>& linear);

// The five lists the Markdown template and the Notion page show, each in the changes' order.
struct CommitCategories {
    std::vector<MergeCommit> features;
    std::vector<MergeCommit> improvements;
    std::vector<MergeCommit> bugs;
    std::vector<MergeCommit> no_label;
    std::vector<MergeCommit> no_linear_ticket;
};

// No ticket: no_linear_ticket; else the first of the labels "feature", "improvement", "bug" (in that
// order, in any case) that the issue carries; else no_label.
CommitCategories categorize_commits(const std::vector<MergeCommit>& commits);

}  // namespace drovanel::maint
