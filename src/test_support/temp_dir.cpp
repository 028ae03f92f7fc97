#include "test_support/temp_dir.hpp"

#include <cstdlib>

#include <unistd.h>

namespace drovanel::test {
namespace {

// Names the program's folder to the children it re-executes for its death tests.
constexpr const char* kChildrensFolderVariable = "DROVANEL_TEST_CHILDRENS_FOLDER";
// The process that made the folder: a child forked by the fast style shares our memory but not our
// id.
pid_t folder_owner = 0;

}  // namespace

std::filesystem::path temp_dir_parent() {
    const char* folder = std::getenv(kChildrensFolderVariable);
    if (folder != nullptr && *folder != '\0' && ::getpid() != folder_owner) return folder;
    return std::filesystem::temp_directory_path();
}

DeathTestChildrensFolder::DeathTestChildrensFolder(bool is_death_test_child) {
    if (is_death_test_child) return;
    folder_.emplace(std::filesystem::temp_directory_path(), "drovanel-test-");
    folder_owner = ::getpid();
    ::setenv(kChildrensFolderVariable, folder_->path().c_str(), 1);
}

DeathTestChildrensFolder::~DeathTestChildrensFolder() {
    if (!folder_) return;
    ::unsetenv(kChildrensFolderVariable);
}

}  // namespace drovanel::test
