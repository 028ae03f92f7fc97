#include "services/git_repo/repo_state_export.hpp"

#include <string>

#include "core/errors/platform_errors.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/files.hpp"
#include "services/git_repo/git_command.hpp"
#include "services/git_repo/local_git_repos.hpp"

namespace drovanel {

namespace {

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The patch must apply whatever the user configured: no external diff tool or text conversion,
// the a/ and b/ prefixes (diff.noprefix drops them) and three lines of context (diff.context).
constexpr std::string_view kDiffCommand =
    "git diff --binary --no-color --no-ext-diff --no-textconv --unified=3 --src-prefix=a/ --dst-prefix=b/";

// Names travel NUL-separated and verbatim: a file named like a tar option is archived, never obeyed.
// With pipefail a failing git fails the line instead of leaving an empty archive.
constexpr std::string_view kUntrackedFilesCommand =
    "set -o pipefail; git ls-files -z --others --exclude-standard";

}  // namespace

void ReadOnlyGitRepo::export_current_repo_state(const std::filesystem::path&) const {
    throw NotImplementedError("This repository has no folder on this machine to export its state from");
}

void LocalReadOnlyGitRepo::export_current_repo_state(const std::filesystem::path& target_folder) const {
    ProcessEnv process_env = git_command_process_env();
    const auto run = [&](std::vector<std::string> command) {
        concurrency_group_->run_process_to_completion(std::move(command),
                                                      {.cwd = repo_path_, .env = process_env});
    };
    // Absolute: the commands run in the repository, and rsync would read "a:b" as a remote host.
    const std::string target =
        without_trailing_slashes(std::filesystem::absolute(target_folder).string()) + "/";
    run({"rsync", "-rav", "--exclude=.git/objects/",
         without_trailing_slashes(std::filesystem::absolute(repo_path_ / ".git").string()), target});

    atomic_writer_to(
        std::filesystem::absolute(target_folder / kTrackedChangesPatchfileName),
        [&](const std::filesystem::path& temporary_file) {
            run({"bash", "-c", std::string(kDiffCommand) + " > " + shell_quote(temporary_file.string())});
        },
        {.replace_if_exists = true});

    // No macOS extended-attribute side files in the archive.
    process_env["COPYFILE_DISABLE"] = "1";
    atomic_writer_to(
        std::filesystem::absolute(target_folder / kUntrackedFilesTarballName),
        [&](const std::filesystem::path& temporary_file) {
            run({"bash", "-c",
                 std::string(kUntrackedFilesCommand) + " | tar -cf " + shell_quote(temporary_file.string()) +
                     " --null --verbatim-files-from -T -"});
        },
        {.replace_if_exists = true});
}

}  // namespace drovanel
