#include "test_support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/processes/local_command.hpp"
#include "core/utils/process_env.hpp"

namespace drovanel::test {
namespace {

// A death test's child ends without destructors: in the threadsafe style it makes the fixture's
// folder again, in either style the folders of the statement.
class DeathTestChildFolders : public ::testing::TestWithParam<const char*> {
  protected:
    const TempDir fixture_folder_;
};

// Run by the test below, in a program of its own.
TEST_P(DeathTestChildFolders, DISABLED_AreLeftByAChildEndingWithoutDestructors) {
    GTEST_FLAG_SET(death_test_style, GetParam());
    EXPECT_EXIT(
        {
            const TempDir child_folder;
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
INSTANTIATE_TEST_SUITE_P(Styles, DeathTestChildFolders, ::testing::Values("fast", "threadsafe"));

TEST(TempDir, NothingADeathTestChildMadeOutlivesTheProgram) {
    const TempDir system_temp;
    auto env = current_process_env();
    env["TMPDIR"] = system_temp.path().string();
    const auto run = run_local_command_modern_version(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=Styles/DeathTestChildFolders.*"},
        {.is_checked = false, .env = env});
    ASSERT_EQ(run.returncode, 0) << run.stdout << run.stderr;
    ASSERT_THAT(run.stdout, ::testing::HasSubstr("[  PASSED  ] 2 tests"));

    std::string left;
    for (const auto& entry : std::filesystem::directory_iterator(system_temp.path()))
        left += entry.path().filename().string() + " ";
    EXPECT_EQ(left, "");
}

}  // namespace
}  // namespace drovanel::test
