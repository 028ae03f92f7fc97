#pragma once

// What the repository handles hand back, and the error every failed handle operation raises.
// The computed fields (cleanliness, descriptions) are part of the JSON form: the frontend reads them.

#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "core/errors/errors.hpp"
#include "core/models/json_fwd.hpp"

namespace drovanel {

// One commit in one context.
struct AbsoluteGitReference {
    static constexpr std::string_view required_fields[] = {"repo_url", "branch", "commit_hash"};
    std::string repo_url;
    std::string branch;
    std::string commit_hash;

    std::string describe() const;
    bool operator==(const AbsoluteGitReference&) const = default;
};
BOOST_DESCRIBE_STRUCT(AbsoluteGitReference, (), (repo_url, branch, commit_hash))

// Counts of changed paths of a work tree.
struct GitRepoFileStatus {
    static constexpr std::string_view required_fields[] = {"unstaged", "staged", "untracked", "deleted"};
    int unstaged = 0;
    int staged = 0;
    int untracked = 0;
    int deleted = 0;

    bool are_clean_including_untracked() const;
    // One line per non-zero count (staged, unstaged, untracked, deleted), or a fixed text when clean.
    std::string description() const;
    void validate() const;
    bool operator==(const GitRepoFileStatus&) const = default;
};
BOOST_DESCRIBE_STRUCT(GitRepoFileStatus, (), (unstaged, staged, untracked, deleted))

struct GitRepoStatus {
    static constexpr std::string_view required_fields[] = {"files", "is_merging", "is_rebasing",
                                                           "is_cherry_picking"};
    GitRepoFileStatus files;
    bool is_merging = false;
    bool is_rebasing = false;
    bool is_cherry_picking = false;

    bool is_in_intermediate_state() const { return is_merging || is_rebasing || is_cherry_picking; }
    bool is_clean_and_safe_to_operate_on() const {
        return files.are_clean_including_untracked() && !is_in_intermediate_state();
    }
    std::string describe(bool is_file_changes_list_included = true) const;
    bool operator==(const GitRepoStatus&) const = default;
};
BOOST_DESCRIBE_STRUCT(GitRepoStatus, (), (files, is_merging, is_rebasing, is_cherry_picking))

// The outcome of a merge or pull.
struct GitRepoMergeResult {
    static constexpr std::string_view required_fields[] = {"is_merged", "raw_output"};
    bool is_merged = false;
    bool is_stopped_by_uncommitted_changes = false;
    bool was_up_to_date = false;
    bool is_aborted = false;
    // git's output, or the error output of the failed command.
    std::string raw_output;

    std::string description() const;
    bool operator==(const GitRepoMergeResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(GitRepoMergeResult, (),
                      (is_merged, is_stopped_by_uncommitted_changes, was_up_to_date, is_aborted, raw_output))

struct GitRepoErrorFields {
    // For git commands, the arguments after "git" joined by blanks; else a fixed word ("init").
    std::string operation;
    std::optional<std::string> repo_url;
    // The branch checked out at the failure; absent when it could not be read.
    std::optional<std::string> branch_name;
    std::optional<int> exit_code;
    std::optional<std::string> stderr;
};

// A failed handle operation; what() is the multi-line text form. An ordinary failure, not an
// expected one: git failing on the user's repository is not something the user asked for.
class GitRepoError : public Error {
  public:
    GitRepoError(const std::string& message, GitRepoErrorFields fields, std::exception_ptr cause = nullptr);

    const std::string& base_message() const { return message_; }
    const std::string& operation() const { return fields_.operation; }
    const std::optional<std::string>& repo_url() const { return fields_.repo_url; }
    const std::optional<std::string>& branch_name() const { return fields_.branch_name; }
    std::optional<int> exit_code() const { return fields_.exit_code; }
    const std::optional<std::string>& stderr() const { return fields_.stderr; }

    // The message, then "Operation: ", "Repository: ", "Branch: ", "Exit code: " and "Stderr: " lines
    // for what is known.
    static std::string text_of(const std::string& message, const GitRepoErrorFields& fields);

  private:
    std::string message_;
    GitRepoErrorFields fields_;
};

namespace json {
template <>
struct Traits<GitRepoFileStatus> {
    static Json dump(const GitRepoFileStatus& value, const DumpOptions& options);
    static GitRepoFileStatus load(const Json& json, LoadContext& context);
};
template <>
struct Traits<GitRepoStatus> {
    static Json dump(const GitRepoStatus& value, const DumpOptions& options);
    static GitRepoStatus load(const Json& json, LoadContext& context);
};
template <>
struct Traits<GitRepoMergeResult> {
    static Json dump(const GitRepoMergeResult& value, const DumpOptions& options);
    static GitRepoMergeResult load(const Json& json, LoadContext& context);
};
}  // namespace json

}  // namespace drovanel
