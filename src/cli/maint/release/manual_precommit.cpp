#include "cli/maint/release/manual_precommit.hpp"

#include <cstdio>
#include <sstream>
#include <system_error>

#include "cli/maint/frontend/passed_through.hpp"

namespace drovanel::maint {

namespace {

constexpr std::string_view kFailedText = "Some checks failed. Please review the output above.";

// drovanel_npm_run beside this program (both are built into one folder), else from the search path.
std::string npm_run_program() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto beside = self.parent_path() / "drovanel_npm_run";
        if (std::filesystem::exists(beside, error)) return beside.string();
    }
    return "drovanel_npm_run";
}

std::vector<std::string> with_files(std::vector<std::string> command, const std::vector<std::string>& files) {
    if (files.empty()) return command;
    command.emplace_back("--files");
    command.insert(command.end(), files.begin(), files.end());
    return command;
}

}  // namespace

std::vector<std::vector<std::string>> pre_commit_runs(const std::vector<std::string>& modified_files) {
    const std::vector<std::string> stage = {"pre-commit", "run", "--hook-stage", "commit"};
    const std::vector<std::string> tsc = {"pre-commit", "run", "--hook-stage", "manual", "tsc"};
    const std::vector<std::string> eslint = {"pre-commit", "run", "--hook-stage", "manual", "eslint-lint"};
    const std::vector<std::string> branch = {"--from-ref", "main", "--to-ref", "HEAD"};
    const auto over_branch = [&](std::vector<std::string> command) {
        command.insert(command.end(), branch.begin(), branch.end());
        return command;
    };
    std::vector<std::vector<std::string>> runs;
    if (!modified_files.empty()) {
        runs.push_back(with_files(stage, modified_files));
        runs.push_back(with_files(tsc, modified_files));
        runs.push_back(with_files(eslint, modified_files));
    }
    runs.push_back(over_branch(stage));
    runs.push_back(with_files(over_branch(tsc), modified_files));
    runs.push_back(with_files(over_branch(eslint), modified_files));
    return runs;
}

int manual_precommit(const ReleaseContext& context) {
    ConcurrencyGroup& group = context.group;
    const FinishedProcess top = group.run_process_to_completion(
        {"git", "rev-parse", "--show-toplevel"}, {.is_checked = true, .cwd = context.working_directory()});
    std::filesystem::path root = top.stdout.substr(0, top.stdout.find('\n'));
    bool is_failed = run_passing_output(group, {npm_run_program(), "generate-api"}, root) != 0;
    const FinishedProcess listed =
        group.run_process_to_completion({"git", "ls-files", "-m"}, {.is_checked = false, .cwd = root});
    if (listed.returncode != 0) {
        std::fputs(listed.stderr.c_str(), stderr);
        is_failed = true;
    }
    std::vector<std::string> modified;
    std::istringstream lines(listed.stdout);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) modified.push_back(line);
    }
    for (const auto& run : pre_commit_runs(modified)) {
        if (run_passing_output(group, run, root) != 0) is_failed = true;
    }
    if (is_failed) {
        std::fprintf(stderr, "\x1b[31m%s\x1b[0m\n", std::string(kFailedText).c_str());
        return 1;
    }
    return 0;
}

}  // namespace drovanel::maint
