#pragma once

// Repository handles on the copy of the repository inside an agent's environment (its workspace,
// "/code"). git runs in the environment; the state flags and file reads are the environment's own
// file operations.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/git_repo/local_git_repos.hpp"

namespace drovanel {

class Environment;

class RemoteReadOnlyGitRepo : public GitRepoSharedReads {
  public:
    // The environment outlives the handle.
    explicit RemoteReadOnlyGitRepo(Environment& environment) : environment_(&environment) {}

    Environment& environment() const { return *environment_; }

    // NotImplementedError: the copy has no path on this machine.
    std::filesystem::path get_repo_path() const override;
    // The environment's repository URL.
    std::string get_repo_url() const override;
    std::string run_git(const std::vector<std::string>& args) const override;
    bool does_relative_file_exist(const std::filesystem::path& repo_relative_path) const override;
    std::optional<std::string> read_file(const std::filesystem::path& repo_relative_path) const override;

    // The path inside the environment: the workspace, "/", and the relative path with forward
    // slashes. A path that leaves the repository is refused with GitRepoError.
    std::string get_internal_environment_path_str(const std::filesystem::path& repo_relative_path) const;

  private:
    // git's standard output, failures as the runner raises them.
    std::string run_git_unconverted(const std::vector<std::string>& args) const;

    Environment* environment_;
};

// The write operations come with the writable layer, on top of `run_git`.
class RemoteWritableGitRepo : public RemoteReadOnlyGitRepo, public WritableGitRepo {
  public:
    using RemoteReadOnlyGitRepo::RemoteReadOnlyGitRepo;

    std::string run_git(const std::vector<std::string>& args) const override {
        return RemoteReadOnlyGitRepo::run_git(args);
    }
};

}  // namespace drovanel
