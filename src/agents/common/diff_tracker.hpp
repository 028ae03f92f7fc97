#pragma once

// The diff each file-editing tool call of an agent made. The agent reports only the tool's input,
// so the tracker works the diff out itself: per file it keeps the content after the agent's last
// edit in the current turn, and falls back to the file as it was in a baseline git tree taken at
// the start of the turn (untracked and unstaged work included, the real index never touched).
//
//   DiffTracker tracker(environment, output_queue, task_id);     // takes the first baseline
//   auto diff = tracker.compute_diff_for_tool("Edit", tool_input);  // after each tool result
//   tracker.take_next_baseline();                                  // once the agent's process ended
//   tracker.update_initial_tree_sha();                             // after each finished turn
//   tracker.forget_next_baseline();                                // instead, after a failed turn
//
// Used from one thread at a time.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/concurrency/concurrency_group.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/json_traits.hpp"
#include "core/utils/queues.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/messages/message_unions.hpp"

namespace drovanel {

class DiffTracker {
  public:
    // Takes the first baseline: an environment that has become unavailable (ProviderError) fails
    // the construction; any other failure leaves it without a baseline.
    DiffTracker(Environment& environment, Queue<AnyMessage>& output_message_queue, TaskID task_id);
    DiffTracker(const DiffTracker&) = delete;
    DiffTracker& operator=(const DiffTracker&) = delete;

    // Takes the next turn's baseline from the workspace as it is now and keeps it aside: once the
    // agent's process has ended it can be taken beside the turn's other closing steps, but only a turn
    // that succeeds makes it the baseline. An environment that has become unavailable keeps nothing
    // aside (update_initial_tree_sha tries again and warns).
    void take_next_baseline();
    // Drops what take_next_baseline kept aside: the turn failed, and the next diffs against the
    // baseline it started from.
    void forget_next_baseline();

    // A new baseline, the one take_next_baseline kept aside or else from the workspace as it is now,
    // and no snapshots. An environment that has become unavailable keeps the old baseline and queues
    // a warning.
    void update_initial_tree_sha();

    // The diff of the file an "Edit", "Write" or "MultiEdit" call changed (its input's
    // `file_path`): against the file's content after the previous edit in this turn, else against
    // the baseline. "" when the call left the content unchanged; absent for other tools, for files
    // outside the workspace or missing, and when the diff cannot be made (logged).
    std::optional<std::string> compute_diff_for_tool(std::string_view tool_name,
                                                     const json::Json& tool_input);

    // The id of the baseline tree, absent when taking it failed.
    const std::optional<std::string>& initial_tree_sha() const { return initial_tree_sha_; }

  private:
    std::optional<std::string> get_git_tree_sha();
    std::string get_git_tree_sha_with_temporary_index();
    std::optional<std::string> get_file_contents_in_tree(const std::string& tree, const std::string& path);

    Environment& environment_;
    Queue<AnyMessage>& output_message_queue_;
    TaskID task_id_;
    std::string workspace_path_;
    std::optional<std::string> initial_tree_sha_;
    // Kept aside by take_next_baseline; the inner absence is a take that failed, as above.
    std::optional<std::optional<std::string>> next_tree_sha_;
    // Absolute path in the environment to the content after the agent's last edit of it.
    std::map<std::string, std::string> file_snapshots_;
};

// The git-style unified diff between two versions of `file_path` (absent `old_content`: a new
// file), headed with `file_path` itself. "" when the contents are equal; absent when the diff holds
// only white space or git could not be run (logged). GitCommandFailure when git exits with another
// code than 0 or 1. Contents are bytes; a binary change comes out as a git binary patch.
std::optional<std::string> create_unified_diff(std::string_view file_path,
                                               const std::optional<std::string>& old_content,
                                               std::string_view new_content,
                                               ConcurrencyGroup& concurrency_group);

namespace diff_tracker_detail {

// Whether `git status --porcelain` shows unstaged changes or untracked files.
bool has_unstaged_or_untracked_changes(std::string_view porcelain_status);

// `diff` from `git diff --no-index` of `old_path` and `new_path` with both paths in its header (the
// lines before the first hunk) replaced by `file_path`; the content lines stay as they are.
std::string rewrite_diff_header(std::string_view diff, std::string_view old_path, std::string_view new_path,
                                std::string_view file_path);

}  // namespace diff_tracker_detail

}  // namespace drovanel
