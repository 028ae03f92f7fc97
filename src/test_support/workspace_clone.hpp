#pragma once

// A fixture: the user's repository on the host ("main" with one commit of "README.md"), and its clone
// in the workspace ("/code") of a local environment, committing as "Agent". Link
// drovanel_test_environment.

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/host_folder_environment.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::test {

class WorkspaceCloneTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        isolate_git_config();
        use_temporary_data_folder();
    }

    void SetUp() override {
        group->enter();
        environment = make_host_folder_environment(*group);
        sandbox = environment->get_sandbox_path();
        workspace = environment->to_host_path(environment->get_workspace_path());
        init_repo(user_repo);
        git(temp.path(), {"clone", "-q", user_repo.string(), workspace.string()});
        git(workspace, {"config", "user.name", "Agent"});
        git(workspace, {"config", "user.email", "agent@example.com"});
    }
    void TearDown() override {
        environment.reset();
        group->exit();
    }

    TempDir temp;
    const std::filesystem::path user_repo = temp.path() / "user";
    std::shared_ptr<ConcurrencyGroup> group = std::make_shared<ConcurrencyGroup>("workspace_clone");
    std::unique_ptr<LocalEnvironment> environment;
    // The environment's "/" and "/code" on the host.
    std::filesystem::path sandbox;
    std::filesystem::path workspace;
};

}  // namespace drovanel::test
