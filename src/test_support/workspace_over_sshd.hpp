#pragma once

// A container whose workspace repository the user's repository on the host reaches over the
// container's sshd, as a task's is: the tests' container with sshd published, the data folder's task
// key pair authorised, and a git repository in /code committing as "Agent". Link
// drovanel_test_environment.

#include <memory>
#include <optional>
#include <string>

#include "providers/common/host_ssh.hpp"
#include "services/git_repo/git_repos.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/files.hpp"
#include "test_support/wait.hpp"

namespace drovanel::test {

class WorkspaceOverSshd {
  public:
    // `has_control_plane`: the tests' control plane at /telvo (the sync tools' far side).
    explicit WorkspaceOverSshd(bool has_control_plane = false)
        : container_(ServerPortByName{{"sshd", 2222}}, has_control_plane) {
        const auto keypair = ensure_local_drovanel_ssh_configured(use_temporary_data_folder());
        container_->write_file(container_->get_container_user_home_directory() + "/.ssh/authorized_keys",
                               read_file(keypair / "id_rsa.pub"));
        sshd_ = container_->run_process_in_background({"/usr/sbin/sshd", "-D", "-e"}, {.run_as_root = true});
        container_.run_script(
            "git init -q -b main && git config user.name Agent && git config user.email a@b.c");
    }
    ~WorkspaceOverSshd() { sshd_.reset(); }

    TestDockerEnvironment& container() { return container_; }
    DockerEnvironment& environment() { return *container_; }

    // Pushes `branch` of `user_repo` into the workspace under the same name, waiting while Docker's
    // proxy does not forward the published port yet. The last failure's text when it never succeeds.
    std::optional<std::string> push_when_reachable(WritableGitRepo& user_repo, const std::string& branch) {
        std::string failure;
        const bool is_pushed = wait_until([&] {
            try {
                container_->push_into_environment_repo(user_repo, branch, branch);
                return true;
            } catch (const std::exception& error) {
                failure = error.what();
                return false;
            }
        });
        return is_pushed ? std::nullopt : std::optional(failure);
    }

  private:
    TestDockerEnvironment container_;
    std::shared_ptr<RunningProcess> sshd_;
};

}  // namespace drovanel::test
