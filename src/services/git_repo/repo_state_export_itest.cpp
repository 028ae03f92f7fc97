#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/processes/process_errors.hpp"
#include "services/git_repo/local_git_repos.hpp"
#include "services/git_repo/repo_state_export.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
using namespace std::string_literals;
namespace repo_state_export_itest_detail {

// Relative path -> content of every file below `root`, the top-level .git left out.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it);
         ++it) {
        if (it.depth() == 0 && it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            tree[it->path().lexically_relative(root).string()] = test::read_file(it->path());
    }
    return tree;
}

// What the task set-up does inside a container: a clone at the same commit that already has every
// object, the exported git folder over its own, the work tree restored to the index, the patch
// applied and the archive unpacked.
void replay(const std::filesystem::path& source, const std::filesystem::path& exported,
            const std::filesystem::path& destination) {
    test::git(source.parent_path(), {"clone", "-q", source.string(), destination.string()});
    run_blocking({"rsync", "-a", (source / ".git" / "objects").string() + "/",
                  (destination / ".git" / "objects").string() + "/"});
    run_blocking({"rsync", "-a", (exported / ".git").string() + "/", (destination / ".git").string() + "/"});
    test::git(destination, {"checkout-index", "-a", "-f"});
    test::git(destination, {"clean", "-fdq"});
    if (std::filesystem::file_size(exported / kTrackedChangesPatchfileName) > 0) {
        test::git(destination, {"apply", "--binary", (exported / kTrackedChangesPatchfileName).string()});
    }
    run_blocking(
        {"tar", "-xf", (exported / kUntrackedFilesTarballName).string(), "-C", destination.string()});
}

std::vector<std::string> temporary_folders_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("tmp"))
            names.push_back(entry.path().filename().string());
    }
    return names;
}

class RepoStateExportTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        test::use_temporary_data_folder();
    }

    void SetUp() override { group->enter(); }
    void TearDown() override { group->exit(); }

    // A folder for an export, named as a data folder may be.
    std::filesystem::path export_folder(const std::string& name) const {
        auto folder = temp.path() / ("export of '" + name + "' here");
        std::filesystem::create_directories(folder);
        return folder;
    }

    test::TempDir temp;
    std::shared_ptr<ConcurrencyGroup> group = std::make_shared<ConcurrencyGroup>("repo_state_export_itest");
};

}  // namespace repo_state_export_itest_detail

using repo_state_export_itest_detail::replay;
using repo_state_export_itest_detail::RepoStateExportTest;
using repo_state_export_itest_detail::temporary_folders_in;
using repo_state_export_itest_detail::tree_of;

TEST_F(RepoStateExportTest, ReplayGivesTheSameTreeWhateverTheUsersDiffSettings) {
    struct Row {
        const char* name;
        std::string global_config;
    };
    const Row rows[] = {
        {"no settings", ""},
        {"diff.noprefix", "[diff]\n\tnoprefix = true\n"},
        {"prefixes, context, an external diff tool and colour",
         "[diff]\n\tmnemonicPrefix = true\n\tcontext = 0\n\texternal = true\n[color]\n\tui = always\n"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto base = temp.path() / std::to_string(index++);
        const auto repo = base / "repo";
        test::init_repo(repo);
        const std::string binary_before = "\x00\x01\x02 binary\x00 data\xff\n"s;
        test::write_text(repo / ".gitignore", "*.log\n");
        test::write_text(repo / "bin.dat", binary_before);
        for (const std::string name : {"name with blank.txt", "quote\"d.txt", "line\nfeed.txt",
                                       "-leading-dash.txt", "--tracked-option.txt"}) {
            test::write_text(repo / name, "first line\nsecond line\nthird line\n");
        }
        test::git(repo, {"add", "."});
        test::git(repo, {"commit", "-q", "-m", "tracked files"});

        // Staged: a change, a new file, and a change with a further unstaged one on top.
        test::write_text(repo / "name with blank.txt", "staged change\n");
        test::write_text(repo / "staged new.txt", "staged new\n");
        test::write_text(repo / "README.md", "staged\n");
        test::git(repo, {"add", "name with blank.txt", "staged new.txt", "README.md"});
        test::write_text(repo / "README.md", "staged\nthen unstaged\n");
        // Unstaged: a binary edit, text edits, a deletion.
        test::write_text(repo / "bin.dat", binary_before + "\x00more\x00"s);
        test::write_text(repo / "quote\"d.txt", "first line\nchanged line\nthird line\n");
        test::write_text(repo / "line\nfeed.txt", "first line\nsecond line\nthird line\nfourth\n");
        test::write_text(repo / "--tracked-option.txt", "changed\n");
        std::filesystem::remove(repo / "-leading-dash.txt");
        // Untracked, some named like tar options; ignored ones stay behind.
        test::write_text(repo / "new folder" / "untracked one.txt", "one\n");
        test::write_text(repo / "line\nfeed untracked.txt", "two\n");
        test::write_text(repo / "-dash untracked.txt", "three\n");
        test::write_text(repo / "quote'd \"both\".txt", "four\n");
        test::write_text(repo / "--add-file=" / "etc" / "passwd", "not the host's passwd\n");
        test::write_text(repo / "debug.log", "ignored\n");
        test::write_text(repo / "new folder" / "trace.log", "ignored\n");

        const auto target = export_folder(row.name);
        {
            const auto config = base / "global.gitconfig";
            test::write_text(config, row.global_config);
            const test::ScopedEnvironment global({{"GIT_CONFIG_GLOBAL", config.string()}});
            LocalReadOnlyGitRepo(repo, *group).export_current_repo_state(target);
        }
        const auto replayed = base / "replayed";
        replay(repo, target, replayed);

        auto expected = tree_of(repo);
        EXPECT_EQ(expected.erase("debug.log") + expected.erase("new folder/trace.log"), 2u);
        EXPECT_EQ(tree_of(replayed), expected);
        EXPECT_EQ(test::git(replayed, {"ls-files", "-s", "-z"}), test::git(repo, {"ls-files", "-s", "-z"}));
        EXPECT_EQ(temporary_folders_in(target), std::vector<std::string>{});
    }
}

TEST_F(RepoStateExportTest, CleanRepositoryGivesAnEmptyPatchAndAnEmptyArchive) {
    const auto repo = temp.path() / "repo";
    test::init_repo(repo);
    const auto target = export_folder("clean");

    LocalReadOnlyGitRepo(repo, *group).export_current_repo_state(target);

    EXPECT_EQ(std::filesystem::file_size(target / kTrackedChangesPatchfileName), 0u);
    EXPECT_EQ(run_blocking({"tar", "-tf", (target / kUntrackedFilesTarballName).string()}).stdout, "");
    EXPECT_FALSE(std::filesystem::exists(target / ".git" / "objects"));
    for (const char* name : {"index", "HEAD", "refs/heads/main", "logs/HEAD"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::filesystem::exists(target / ".git" / name));
    }
    // A second export replaces the files.
    test::write_text(repo / "README.md", "changed\n");
    LocalReadOnlyGitRepo(repo, *group).export_current_repo_state(target);
    EXPECT_NE(test::read_file(target / kTrackedChangesPatchfileName).find("+changed"), std::string::npos);
}

TEST_F(RepoStateExportTest, AFailingStepLeavesNoTemporaryFolderAndNoPartialFile) {
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path&)> break_repo;
        bool is_patch_written;
    };
    const Row rows[] = {
        {"the diff fails on a damaged index",
         [](const std::filesystem::path& repo) { test::write_text(repo / ".git" / "index", "damaged"); },
         false},
        // git diff reads no exclude files, so only the listing of untracked files fails: before it
        // ran with pipefail, tar made an empty archive and the export succeeded.
        {"the untracked-file listing fails",
         [](const std::filesystem::path& repo) {
             std::filesystem::create_directories(repo / "a folder");
             test::git(repo, {"config", "core.excludesFile", (repo / "a folder").string()});
         },
         true},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto repo = temp.path() / std::to_string(index++);
        test::init_repo(repo);
        test::write_text(repo / "README.md", "changed\n");
        test::write_text(repo / "untracked.txt", "untracked\n");
        row.break_repo(repo);
        const auto target = export_folder(row.name);

        EXPECT_THROW(LocalReadOnlyGitRepo(repo, *group).export_current_repo_state(target), ProcessError);

        EXPECT_TRUE(std::filesystem::exists(target / ".git" / "HEAD"));
        EXPECT_EQ(std::filesystem::exists(target / kTrackedChangesPatchfileName), row.is_patch_written);
        EXPECT_FALSE(std::filesystem::exists(target / kUntrackedFilesTarballName));
        EXPECT_EQ(temporary_folders_in(target), std::vector<std::string>{});
    }
}

}  // namespace drovanel
