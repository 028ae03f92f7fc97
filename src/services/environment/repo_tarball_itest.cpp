// The repository tarball with real git and tar, alone and as the environment service makes it.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/environment/default_environment_service.hpp"
#include "services/environment/repo_tarball.hpp"
#include "test_support/fake_environment_provider.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::repo_tarball_itest {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// The member names of a tarball as tar lists them: one a line, a line feed in a name written as
// "\\n" and a backslash as "\\\\".
std::vector<std::string> members(const std::filesystem::path& tarball) {
    const std::string listed = run_blocking({"tar", "-tf", tarball.string()}).stdout;
    std::vector<std::string> names;
    std::string::size_type start = 0;
    while (start < listed.size()) {
        const auto end = listed.find('\n', start);
        if (end == std::string::npos) break;
        names.push_back(listed.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// A name as tar lists it.
std::string listed_name(const std::string& name) {
    std::string listed;
    for (const char c : name) {
        if (c == '\n') {
            listed += "\\n";
        } else if (c == '\\') {
            listed += "\\\\";
        } else {
            listed.push_back(c);
        }
    }
    return listed;
}

class RepoTarball : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::isolate_git_config(); }

    std::vector<std::string> archive() {
        ConcurrencyGroup group("tarball");
        group.run([&](ConcurrencyGroup& g) { create_archived_repo(repo_, tarball_, g); });
        return members(tarball_);
    }

    test::TempDir dir_;
    std::filesystem::path repo_ = dir_.path() / "repo";
    std::filesystem::path tarball_ = dir_.path() / "cached" / "repo.tar";
};

TEST_F(RepoTarball, HoldsTheTrackedFilesAndTheGitHistoryOnly) {
    test::init_repo(repo_);
    test::write_text(repo_ / ".gitignore", "build/\n");
    test::write_text(repo_ / "src" / "main.cpp", "int main() {}\n");
    test::write_text(repo_ / "build" / "out.o", "binary");
    test::write_text(repo_ / "notes.txt", "untracked");
    test::git(repo_, {"add", ".gitignore", "src/main.cpp"});
    test::git(repo_, {"commit", "-q", "-m", "more"});
    // Left from an earlier run: the folder is emptied first.
    test::write_text(tarball_.parent_path() / "stale", "old");

    const auto names = archive();
    for (const char* expected :
         {"README.md", ".gitignore", "src/main.cpp", ".git/objects/", ".git/refs/", ".git/logs/"}) {
        EXPECT_THAT(names, Contains(expected));
    }
    for (const char* absent : {"build/out.o", "notes.txt", ".git/config", ".git/index"}) {
        EXPECT_THAT(names, Not(Contains(absent)));
    }
    EXPECT_FALSE(std::filesystem::exists(tarball_.parent_path() / "stale"));
}

TEST_F(RepoTarball, FileNamesReachTarVerbatimAndNeverAsOptions) {
    // A host file that a name read as an option would pull into the image.
    const std::filesystem::path secret = dir_.path() / "host-secret";
    test::write_text(secret, "private");
    const std::string names[] = {
        "--add-file=" + secret.string(), "-C",          "line\nbreak.txt",
        " leading and trailing space ",  "back\\slash",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(listed_name(name));
        std::filesystem::remove_all(repo_);
        test::init_repo(repo_);
        test::write_text(repo_ / name, "tracked");
        test::git(repo_, {"add", "--", name});
        test::git(repo_, {"commit", "-q", "-m", "odd name"});

        const auto archived = archive();
        EXPECT_THAT(archived, Contains(listed_name(name)));
        EXPECT_THAT(archived, Contains("README.md"));
        for (const auto& member : archived) {
            // Only as part of the tracked file's own name.
            if (member.find("host-secret") != std::string::npos) {
                EXPECT_EQ(member.rfind("--add-file=", 0), 0u) << member;
            }
        }
    }
}

TEST_F(RepoTarball, AMissingGitFolderFailsAndLeavesNoTarball) {
    test::init_repo(repo_);
    std::filesystem::remove_all(repo_ / ".git" / "logs");
    ConcurrencyGroup group("tarball");
    EXPECT_THROW(group.run([&](ConcurrencyGroup& g) { create_archived_repo(repo_, tarball_, g); }),
                 std::exception);
    ASSERT_TRUE(std::filesystem::is_directory(tarball_.parent_path()));
    EXPECT_TRUE(std::filesystem::is_empty(tarball_.parent_path()));
}

class EnsureImageTarball : public RepoTarball {
  protected:
    std::unique_ptr<DefaultEnvironmentService> make_service() {
        DrovanelSettings settings;
        settings.TESTING.CONTAINER_PREFIX = "test";
        return std::make_unique<DefaultEnvironmentService>(
            std::make_shared<ConcurrencyGroup>("environment_service"), settings, nullptr,
            DefaultEnvironmentServiceOptions{
                .provider_factories = {.docker =
                                           [this](const ProviderContext&) {
                                               provider_ = std::make_shared<test::FakeProvider>(
                                                   ProviderTag::DOCKER, calls_);
                                               return provider_;
                                           }},
                .should_start_image_downloads_in_background = false});
    }

    std::vector<std::string> calls_;
    std::shared_ptr<test::FakeProvider> provider_;
};

TEST_F(EnsureImageTarball, IsMadeWhenMissingOrForcedAndElseLeftAlone) {
    test::init_repo(repo_);
    auto service = make_service();
    const ProjectID project = ProjectID();
    const std::filesystem::path cached = tarball_.parent_path();
    service->run([&] {
        service->ensure_image(LocalDevcontainerImageConfig{}, project, {}, repo_, cached);
        EXPECT_THAT(members(tarball_), Contains("README.md"));
        EXPECT_EQ(provider_->last_tarball_folder, cached);

        // Present: kept as it is, even though the repository moved on.
        test::write_text(repo_ / "second.txt", "2");
        test::git(repo_, {"add", "second.txt"});
        test::git(repo_, {"commit", "-q", "-m", "second"});
        const auto written = std::filesystem::last_write_time(tarball_);
        service->ensure_image(LocalDevcontainerImageConfig{}, project, {}, repo_, cached);
        EXPECT_EQ(std::filesystem::last_write_time(tarball_), written);
        EXPECT_THAT(members(tarball_), Not(Contains("second.txt")));

        // Forced: the whole folder is made anew.
        test::write_text(cached / "leftover", "x");
        service->ensure_image(LocalDevcontainerImageConfig{}, project, {}, repo_, cached,
                              {.force_tarball_refresh = true});
        EXPECT_THAT(members(tarball_), Contains("second.txt"));
        EXPECT_FALSE(std::filesystem::exists(cached / "leftover"));
    });
}

TEST_F(EnsureImageTarball, ARefreshWaitsUntilNoBuildOfTheProjectSendsTheTarball) {
    test::init_repo(repo_);
    auto service = make_service();
    const ProjectID project = ProjectID();
    const std::filesystem::path cached = tarball_.parent_path();
    service->run([&] {
        service->ensure_image(LocalDevcontainerImageConfig{}, project, {}, repo_, cached);
        // The first build reads the tarball while a forced refresh of the same project is asked for.
        std::promise<void> sending;
        std::promise<void> may_finish;
        std::shared_future<void> finish = may_finish.get_future().share();
        std::string read_while_refreshing;
        provider_->on_create_image = [&, is_first = std::make_shared<bool>(true)] {
            if (!std::exchange(*is_first, false)) return;
            sending.set_value();
            finish.wait();
            std::ifstream in(tarball_, std::ios::binary);
            read_while_refreshing.assign(std::istreambuf_iterator<char>(in), {});
        };
        auto build = std::async(std::launch::async, [&] {
            service->ensure_image(LocalDevcontainerImageConfig{}, project, {}, repo_, cached);
        });
        sending.get_future().wait();
        auto refresh = std::async(std::launch::async, [&] {
            service->ensure_image(LocalDevcontainerImageConfig{}, project, {}, repo_, cached,
                                  {.force_tarball_refresh = true});
        });
        // The refresh is held off while the build sends; then the build still finds its tarball.
        while (service->repo_tarball_lock(project)->waiting_excluders() == 0) std::this_thread::yield();
        may_finish.set_value();
        build.get();
        refresh.get();
        EXPECT_FALSE(read_while_refreshing.empty());
    });
}

}  // namespace drovanel::repo_tarball_itest
