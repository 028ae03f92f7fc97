#include "services/git_repo/git_repo_types.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/models/json.hpp"
#include "core/secrets/url_credentials.hpp"

namespace drovanel {

std::string AbsoluteGitReference::describe() const {
    return fmt::format("commit {} on branch {} in repository {}", commit_hash, branch, repo_url);
}

bool GitRepoFileStatus::are_clean_including_untracked() const {
    return unstaged == 0 && staged == 0 && untracked == 0 && deleted == 0;
}

void GitRepoFileStatus::validate() const {
    if (unstaged < 0 || staged < 0 || untracked < 0 || deleted < 0) {
        throw ValidationError("GitRepoFileStatus", {{"", "counts must not be negative"}});
    }
}

std::string GitRepoFileStatus::description() const {
    if (are_clean_including_untracked()) return "no changed or unstaged files";
    const std::pair<int, std::string_view> lines[] = {{staged, "staged change"},
                                                      {unstaged, "unstaged change"},
                                                      {untracked, "untracked file"},
                                                      {deleted, "deleted file"}};
    std::string out;
    for (const auto& [count, noun] : lines) {
        if (count == 0) continue;
        if (!out.empty()) out += '\n';
        out += fmt::format("{} {}{}", count, noun, count > 1 ? "s" : "");
    }
    return out;
}

std::string GitRepoStatus::describe(bool is_file_changes_list_included) const {
    std::vector<std::string_view> operations;
    if (is_merging) operations.emplace_back("merge in progress");
    if (is_rebasing) operations.emplace_back("rebase in progress");
    if (is_cherry_picking) operations.emplace_back("cherry-pick in progress");
    const std::string text =
        operations.empty() ? "no operations in progress" : fmt::format("{}", fmt::join(operations, ", "));
    if (!is_file_changes_list_included) return text;
    return text + ",\n" + files.description();
}

std::string GitRepoMergeResult::description() const {
    if (is_merged && was_up_to_date) return "already up to date";
    if (is_merged) return "merge successful";
    if (is_aborted) return "merge resulted in conflicts and was aborted";
    if (is_stopped_by_uncommitted_changes) return "uncommitted changes are blocking the merge";
    return "merge resulted in conflicts";
}

std::string GitRepoError::text_of(const std::string& message, const GitRepoErrorFields& fields) {
    std::string out = message;
    out += "\nOperation: " + fields.operation;
    if (fields.repo_url) out += "\nRepository: " + *fields.repo_url;
    if (fields.branch_name) out += "\nBranch: " + *fields.branch_name;
    if (fields.exit_code) out += fmt::format("\nExit code: {}", *fields.exit_code);
    if (fields.stderr && !fields.stderr->empty()) out += "\nStderr: " + *fields.stderr;
    return out;
}

// A remote's URL may carry a token, in the command, the repository's URL or git's output: the error
// keeps none of them.
GitRepoError::GitRepoError(const std::string& message, GitRepoErrorFields fields, std::exception_ptr cause)
    : Error(redact_url_credentials(text_of(message, fields)), std::move(cause)),
      message_(redact_url_credentials(message)),
      fields_(std::move(fields)) {
    fields_.operation = redact_url_credentials(fields_.operation);
    if (fields_.repo_url) fields_.repo_url = redact_url_credentials(*fields_.repo_url);
    if (fields_.stderr) fields_.stderr = redact_url_credentials(*fields_.stderr);
}

namespace json {

namespace {

void add_computed(Json& out, const DumpOptions& options, std::string_view snake, Json value) {
    out[options.is_camel_case ? to_camel_case(snake) : std::string(snake)] = std::move(value);
}

}  // namespace

// Computed keys on input are dropped like any unknown key: the stored fields decide.
Json Traits<GitRepoFileStatus>::dump(const GitRepoFileStatus& value, const DumpOptions& options) {
    Json out = detail::dump_record(value, options);
    add_computed(out, options, "are_clean_including_untracked", value.are_clean_including_untracked());
    add_computed(out, options, "description", value.description());
    return out;
}
GitRepoFileStatus Traits<GitRepoFileStatus>::load(const Json& json, LoadContext& context) {
    return detail::load_record<GitRepoFileStatus>(json, context);
}

Json Traits<GitRepoStatus>::dump(const GitRepoStatus& value, const DumpOptions& options) {
    Json out = detail::dump_record(value, options);
    add_computed(out, options, "is_in_intermediate_state", value.is_in_intermediate_state());
    add_computed(out, options, "is_clean_and_safe_to_operate_on", value.is_clean_and_safe_to_operate_on());
    return out;
}
GitRepoStatus Traits<GitRepoStatus>::load(const Json& json, LoadContext& context) {
    return detail::load_record<GitRepoStatus>(json, context);
}

Json Traits<GitRepoMergeResult>::dump(const GitRepoMergeResult& value, const DumpOptions& options) {
    Json out = detail::dump_record(value, options);
    add_computed(out, options, "description", value.description());
    return out;
}
GitRepoMergeResult Traits<GitRepoMergeResult>::load(const Json& json, LoadContext& context) {
    return detail::load_record<GitRepoMergeResult>(json, context);
}

}  // namespace json

}  // namespace drovanel
