#pragma once

// Something that can run commands and read and write files in a repository folder, and the git
// helpers written against it.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/git/git_data_types.hpp"
#include "core/models/time.hpp"
#include "core/processes/process_errors.hpp"
#include "core/secrets/secret.hpp"

namespace drovanel {

// A command run by a computing environment failed. Its text: "Command `<command>` returned non-zero
// exit status <code>." and the lines "Output: ", "Error: " and "CWD: ".
class RunCommandError : public ProcessError {
  public:
    RunCommandError(std::vector<std::string> command, std::string stdout, std::string stderr, int returncode,
                    std::optional<std::filesystem::path> cwd);

    const std::optional<std::filesystem::path>& cwd() const { return cwd_; }
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::optional<std::filesystem::path> cwd_;
    std::string text_;
};

class FailedToMakeCommitError : public Error {
  public:
    using Error::Error;
};

// The shared fields come first, in the order of the process runners' options.
struct RunCommandOptions {
    // Throw RunCommandError on a non-zero exit code.
    bool is_checked = true;
    // Default: the environment's base folder.
    std::optional<std::filesystem::path> cwd;
    // When given, the command's whole environment: no other variable is passed.
    std::optional<std::map<std::string, Secret>> secrets;
    bool is_error_logged = true;
};

struct RunGitOptions {
    bool is_checked = true;
    std::optional<std::filesystem::path> cwd;
    bool is_error_logged = true;
    bool is_stripped = true;
    // Run again while another git holds the index lock.
    bool retry_on_git_lock_error = true;
};

struct WriteFileOptions {
    // Default: the environment's base folder.
    std::optional<std::filesystem::path> cwd;
    // "w" or "wb" replace the file, "a" or "ab" append to it.
    std::string mode = "w";
    bool mkdir_if_missing = true;
};

struct ReadFileOptions {
    std::optional<std::filesystem::path> cwd;
    // "r" (text: must be UTF-8) or "rb" (bytes).
    std::string mode = "r";
    bool mkdir_if_missing = true;
};

class ComputingEnvironment {
  public:
    virtual ~ComputingEnvironment() = default;

    // The command's standard output.
    virtual std::string run_command(const std::vector<std::string>& command,
                                    const RunCommandOptions& options = {}) const = 0;
    // git's standard output for these arguments.
    virtual std::string run_git(const std::vector<std::string>& arguments,
                                const RunGitOptions& options = {}) const = 0;
    // Absent content deletes the file.
    virtual void write_file(const std::filesystem::path& relative_path,
                            const std::optional<std::string>& content,
                            const WriteFileOptions& options = {}) const = 0;
    virtual std::string read_file(const std::filesystem::path& relative_path,
                                  const ReadFileOptions& options = {}) const = 0;
    virtual void delete_file(const std::filesystem::path& relative_path,
                             const std::optional<std::filesystem::path>& cwd = std::nullopt) const = 0;
};

// How many times a command that meets a held index lock runs again, and the pause between.
inline constexpr int kGitLockRetries = 50;
inline constexpr std::chrono::milliseconds kGitLockRetryPause{100};

// Runs the command; while it fails because another git holds ".git/index.lock", runs it again after
// `retry_pause`, at most `kGitLockRetries` more times, then raises the failure. Only the last permitted
// attempt logs its failure. Any other failure is raised at once.
std::string run_command_with_retry_on_git_lock_error(
    const ComputingEnvironment& computing_environment, const std::vector<std::string>& command,
    bool check = true, bool is_error_logged = true,
    const std::optional<std::filesystem::path>& cwd = std::nullopt,
    std::chrono::milliseconds retry_pause = kGitLockRetryPause);

// The 40-character hash of HEAD.
std::string get_head_hash(const ComputingEnvironment& computing_environment);

bool is_repo_dirty(const ComputingEnvironment& computing_environment, bool is_untracked_considered = true);
// AssertionError when anything is changed or untracked.
void assert_repo_is_clean(const ComputingEnvironment& computing_environment);

// Author and committer time of a new commit: one time for both, both as given, or one text for both.
using CommitTime = std::variant<Timestamp, CommitTimestamp, std::string>;

// Stages everything and commits it; returns the new HEAD hash. A blank message becomes "No commit
// message provided"; an absent time means now. Without `allow_empty` (or `amend`) a tree with nothing
// to commit throws FailedToMakeCommitError.
std::string make_commit(const ComputingEnvironment& computing_environment, std::string_view commit_message,
                        bool allow_empty = false, bool amend = false,
                        const std::optional<CommitTime>& commit_time = std::nullopt);

namespace git_detail {

// Throws AssertionError unless the answer is a 40-character hash.
const std::string& checked_hash(const std::string& hash);

}  // namespace git_detail

}  // namespace drovanel
