#pragma once

// The repository inside an environment (its workspace, "/code") as the git helpers of core/git see
// it, so that agents and task runs share those helpers instead of running git by hand:
//
//   const EnvironmentWorkspace workspace(environment);
//   const std::string base = get_merge_base(workspace, source_branch, "HEAD");
//
// Commands run in the environment in the C locale; a checked command that fails raises
// RunCommandError with its output. Relative paths are taken under the workspace (or `cwd`).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/git/computing_environment.hpp"

namespace drovanel {

class Environment;

class EnvironmentWorkspace final : public ComputingEnvironment {
  public:
    // The environment outlives the handle. `git` is the program git commands run as (a control
    // plane's git where the user's image may lack one).
    explicit EnvironmentWorkspace(Environment& environment, std::string git = "git");

    std::string run_command(const std::vector<std::string>& command,
                            const RunCommandOptions& options = {}) const override;
    std::string run_git(const std::vector<std::string>& arguments,
                        const RunGitOptions& options = {}) const override;
    void write_file(const std::filesystem::path& relative_path, const std::optional<std::string>& content,
                    const WriteFileOptions& options = {}) const override;
    std::string read_file(const std::filesystem::path& relative_path,
                          const ReadFileOptions& options = {}) const override;
    void delete_file(const std::filesystem::path& relative_path,
                     const std::optional<std::filesystem::path>& cwd = std::nullopt) const override;

  private:
    std::string path_in_environment(const std::filesystem::path& relative_path,
                                    const std::optional<std::filesystem::path>& cwd) const;

    Environment* environment_;
    std::string git_;
};

}  // namespace drovanel
