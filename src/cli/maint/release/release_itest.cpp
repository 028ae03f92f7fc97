// The release program run as maintainers run it: in a repository whose `origin` is a bare repository
// of the test's own, with the real git, just, aws (against s3rver on loopback) and openssl.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/maint/changelog/changelog_git.hpp"
#include "cli/maint/release/autoupdate_manifest.hpp"
#include "cli/maint/release/project_version.hpp"
#include "cli/maint/release/release_commands.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/git/local_git_repo.hpp"
#include "core/http/http_client.hpp"
#include "core/processes/running_process.hpp"
#include "core/utils/process_env.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/object_store.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::maint {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool is_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

// bin/ of the pinned just, or none when it is not installed.
std::optional<std::filesystem::path> just_bin() {
    const FinishedProcess path = run_blocking(
        {"bash", std::string(DROVANEL_SOURCE_DIR) + "/scripts/just.sh", "path"}, {.is_checked = false});
    if (path.returncode != 0) return std::nullopt;
    return std::filesystem::path(path.stdout.substr(0, path.stdout.find('\n'))) / "bin";
}

// A repository at version 1.4.0 on main with a bare `origin`, and the program run in it.
template <class Base>
class ReleaseFixture : public Base {
  protected:
    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        const auto just = just_bin();
        if (!just) {
            if (is_ci())
                FAIL() << "just is not installed (scripts/install-deps.sh installs it with scripts/just.sh)";
            GTEST_SKIP() << "just is not installed (scripts/just.sh install)";
        }
        path_ = just->string() + ":/usr/local/bin:/usr/bin:/bin";
        test::git(folder_.path(), {"init", "-q", "--bare", "-b", "main", origin().string()});
        test::init_repo(repo());
        test::write_text(repo() / "drovanel.toml",
                         "# The product\n[project]\nname = \"drovanel\"\nversion = \"1.4.0\"\n");
        test::git(repo(), {"add", "drovanel.toml"});
        test::git(repo(), {"commit", "-qm", "version"});
        test::git(repo(), {"remote", "add", "origin", origin().string()});
        test::git(repo(), {"push", "-q", "-u", "origin", "main"});
    }

    FinishedProcess release(const std::vector<std::string>& arguments, const ProcessEnv& extra = {},
                            const std::optional<std::string>& answer = std::nullopt) const {
        ProcessEnv env = current_process_env();
        env["PATH"] = path_;
        for (const auto& [name, value] : extra) env[name] = value;
        std::vector<std::string> command{DROVANEL_RELEASE_PROGRAM};
        command.insert(command.end(), arguments.begin(), arguments.end());
        if (answer) {
            // The answer typed at the prompt; without one standard input is closed.
            std::vector<std::string> piped{"bash", "-c", "printf '%s' \"$1\" | \"${@:2}\"", "bash", *answer};
            piped.insert(piped.end(), command.begin(), command.end());
            command = piped;
        }
        return run_blocking(command,
                            {.is_checked = false, .timeout = Seconds(120), .cwd = repo(), .env = env});
    }

    // Every ref with its commit: what a refused command must leave as it was.
    static std::string refs(const std::filesystem::path& repository) {
        return test::git(repository, {"for-each-ref", "--format=%(refname) %(objectname)"});
    }
    std::string version_at(const std::filesystem::path& repository, const std::string& ref) const {
        const std::filesystem::path scratch = folder_.path() / "scratch.toml";
        test::write_text(scratch, test::git(repository, {"show", ref + ":drovanel.toml"}));
        return read_project_version(scratch);
    }

    std::filesystem::path origin() const { return folder_.path() / "origin.git"; }
    std::filesystem::path repo() const { return folder_.path() / "repo"; }

    test::TempDir folder_;
    std::string path_;
};

class ReleaseProgram : public ReleaseFixture<::testing::Test> {
  protected:
    static void SetUpTestSuite() { test::isolate_git_config(); }
};

TEST_F(ReleaseProgram, CutsFixesUpAndPromotesARelease) {
    const FinishedProcess cut = release({"cut-release"});
    ASSERT_EQ(cut.returncode, 0) << cut.stdout << cut.stderr;
    EXPECT_THAT(cut.stdout, HasSubstr("Begining a release branch for 1.4.0.\n"));
    EXPECT_THAT(cut.stdout, HasSubstr("Created a new release branch for Drovanel 1.4.0rc1 from git sha " +
                                      test::git_line(repo(), {"rev-parse", "--short", "HEAD"}) + "\n"));
    EXPECT_THAT(cut.stdout, HasSubstr("Release complete.\n"));
    EXPECT_EQ(test::git_line(repo(), {"rev-parse", "--abbrev-ref", "HEAD"}), "release/drovanel-v1.4.0");
    EXPECT_EQ(version_at(origin(), "release/drovanel-v1.4.0"), "1.4.0rc1");
    EXPECT_EQ(test::git_line(origin(), {"rev-parse", "drovanel-v1.4.0rc1^{commit}"}),
              test::git_line(origin(), {"rev-parse", "release/drovanel-v1.4.0"}));
    EXPECT_EQ(test::git_line(origin(), {"log", "-1", "--format=%s", "release/drovanel-v1.4.0"}),
              "Bumping Drovanel Version to v1.4.0rc1");
    // The rewrite keeps the file's comment and layout.
    EXPECT_EQ(test::read_file(repo() / "drovanel.toml"),
              "# The product\n[project]\nname = \"drovanel\"\nversion = \"1.4.0rc1\"\n");

    // Back on main (still at 1.4.0) the candidate's tag is already taken.
    test::git(repo(), {"checkout", "-q", "main"});
    const std::string before_second_cut = refs(origin());
    const FinishedProcess again = release({"cut-release"});
    EXPECT_EQ(again.returncode, 1);
    EXPECT_THAT(
        again.stderr,
        HasSubstr("A release tag already exists for this version. Did you need to bump the version first?"));
    EXPECT_EQ(refs(origin()), before_second_cut);

    test::git(repo(), {"checkout", "-q", "release/drovanel-v1.4.0"});
    const FinishedProcess fixup = release({"fixup-release"});
    ASSERT_EQ(fixup.returncode, 0) << fixup.stdout << fixup.stderr;
    EXPECT_THAT(fixup.stdout, HasSubstr("Incrementing the release to 1.4.0rc2.\n"));
    EXPECT_THAT(fixup.stdout, HasSubstr("Building a new release branch for Drovanel 1.4.0rc2 from git sha "));
    EXPECT_EQ(version_at(origin(), "release/drovanel-v1.4.0"), "1.4.0rc2");
    EXPECT_EQ(version_at(origin(), "drovanel-v1.4.0rc2"), "1.4.0rc2");

    const FinishedProcess promoted = release({"promote"});
    ASSERT_EQ(promoted.returncode, 0) << promoted.stdout << promoted.stderr;
    EXPECT_THAT(promoted.stdout, HasSubstr("Releasing Drovanel 1.4.0rc2 from git sha "));
    EXPECT_THAT(promoted.stdout, HasSubstr("Release complete.\n"));
    EXPECT_EQ(version_at(origin(), "release/drovanel-v1.4.0"), "1.4.0");
    EXPECT_EQ(version_at(origin(), "drovanel-v1.4.0"), "1.4.0");
    EXPECT_EQ(test::git_line(origin(), {"tag", "--list"}),
              "drovanel-v1.4.0\ndrovanel-v1.4.0rc1\ndrovanel-v1.4.0rc2");
    // main itself never moved.
    EXPECT_EQ(version_at(origin(), "main"), "1.4.0");
}

TEST_F(ReleaseProgram, ALeftoverReleaseBranchWithoutItsTagIsRefused) {
    test::git(repo(), {"branch", "release/drovanel-v1.4.0"});
    const std::string origin_before = refs(origin());
    const std::string local_before = refs(repo());
    const FinishedProcess cut = release({"cut-release"});
    EXPECT_EQ(cut.returncode, 1);
    EXPECT_THAT(
        cut.stderr,
        HasSubstr("A branch already exists for this version, but no release tag.\n"
                  "A prior release cut failed. Please delete the branch from origin and try again.\n"));
    EXPECT_EQ(refs(origin()), origin_before);
    EXPECT_EQ(refs(repo()), local_before);
}

TEST_F(ReleaseProgram, PromoteRefusesALocalBranchBehindItsRemote) {
    ASSERT_EQ(release({"cut-release"}).returncode, 0);
    // Someone else pushes a fix to the release branch.
    const std::filesystem::path other = folder_.path() / "other";
    test::git(folder_.path(),
              {"clone", "-q", "-b", "release/drovanel-v1.4.0", origin().string(), other.string()});
    test::git(other, {"config", "user.email", "other@example.com"});
    test::git(other, {"config", "user.name", "Other"});
    test::write_text(other / "fix.txt", "fix\n");
    test::git(other, {"add", "fix.txt"});
    test::git(other, {"commit", "-qm", "fix"});
    test::git(other, {"push", "-q"});

    const std::string origin_before = refs(origin());
    const FinishedProcess promoted = release({"promote"});
    EXPECT_EQ(promoted.returncode, 1);
    EXPECT_THAT(promoted.stderr,
                HasSubstr("Your local release branch is behind the remote release branch. Please "
                          "pull/rebase before continuing."));
    EXPECT_EQ(refs(origin()), origin_before);
    EXPECT_EQ(read_project_version(repo() / "drovanel.toml"), "1.4.0rc1");
}

TEST_F(ReleaseProgram, AFailureAfterTheCommitNamesWhatToCleanUp) {
    // origin takes the branch but refuses the tag.
    test::write_text(
        origin() / "hooks" / "pre-receive",
        "#!/bin/sh\nwhile read old new ref; do case $ref in refs/tags/*) echo no tags >&2; exit 1;; "
        "esac; done\n");
    std::filesystem::permissions(origin() / "hooks" / "pre-receive", std::filesystem::perms::owner_all);
    const FinishedProcess cut = release({"cut-release"});
    EXPECT_NE(cut.returncode, 0);
    EXPECT_THAT(cut.stderr,
                HasSubstr("The version commit may be left on the local branch release/drovanel-v1.4.0: "
                          "delete the branch (or reset it to origin/release/drovanel-v1.4.0), and the tag "
                          "drovanel-v1.4.0rc1 locally and on origin if it was made before trying again."));
    EXPECT_THAT(cut.stdout, Not(HasSubstr("Release complete.")));
    // The local branch and its commit stay for the maintainer to look at.
    EXPECT_EQ(version_at(repo(), "release/drovanel-v1.4.0"), "1.4.0rc1");
    EXPECT_EQ(test::git_line(origin(), {"tag", "--list"}), "");
}

TEST_F(ReleaseProgram, ADryRunPushesNothing) {
    const std::string origin_before = refs(origin());
    const FinishedProcess cut = release({"cut-release", "-n"});
    ASSERT_EQ(cut.returncode, 0) << cut.stderr;
    EXPECT_THAT(cut.stdout,
                HasSubstr("Would have pushed branch release/drovanel-v1.4.0 to origin, but dry-run mode was "
                          "enabled.\nPlease remember to delete this branch before trying to take another "
                          "cut.\n"));
    EXPECT_THAT(cut.stdout, HasSubstr("Would have released, but dry-run mode was enabled\n"));
    EXPECT_THAT(cut.stdout, Not(HasSubstr("Release complete.")));
    const FinishedProcess promoted = release({"promote", "--dry-run"});
    ASSERT_EQ(promoted.returncode, 0) << promoted.stderr;
    EXPECT_THAT(promoted.stdout, HasSubstr("Dry run: No tags were pushed\n"));
    EXPECT_EQ(refs(origin()), origin_before);
    EXPECT_EQ(test::git_line(repo(), {"tag", "--list"}), "");
}

TEST_F(ReleaseProgram, GuardsRefuseBeforeAnythingChanges) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::function<void()> arrange;
        std::string error;
    };
    const auto on_branch = [&](const std::string& branch) {
        return [this, branch] { test::git(repo(), {"checkout", "-q", "-B", branch}); };
    };
    const auto dirty = [&] { test::write_text(repo() / "README.md", "edited\n"); };
    const std::string dirty_text = "Working directory is dirty \u2013 commit or stash changes first.\n";
    const std::vector<Case> cases{
        {"cut off main",
         {"cut-release"},
         on_branch("feature"),
         "Your branch must match main (current branch: feature)\n"},
        {"bump off main", {"bump-version"}, on_branch("feature"), "Your branch must match main"},
        {"fixup off a release branch",
         {"fixup-release"},
         on_branch("main"),
         "Your branch must match release/drovanel-v* (current branch: main)\n"},
        {"promote off its release branch",
         {"promote"},
         on_branch("release/drovanel-v1.3.0"),
         "Your branch must match release/drovanel-v1.4.0 (current branch: release/drovanel-v1.3.0)\n"},
        {"cut with a dirty tree", {"cut-release", "--dry-run"}, dirty, dirty_text},
        {"bump with a dirty tree", {"bump-version"}, dirty, dirty_text},
        {"retired command", {"update-public-repo"}, [] {}, "update-public-repo is retired\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::git(repo(), {"checkout", "-q", "-f", "main"});
        c.arrange();
        const std::string origin_before = refs(origin());
        const std::string local_before = refs(repo());
        const FinishedProcess refused = release(c.arguments, {}, "m\n");
        EXPECT_EQ(refused.returncode, 1);
        EXPECT_THAT(refused.stderr, HasSubstr(c.error));
        EXPECT_EQ(refs(origin()), origin_before);
        EXPECT_EQ(refs(repo()), local_before);
        EXPECT_EQ(read_project_version(repo() / "drovanel.toml"), "1.4.0");
    }
}

TEST_F(ReleaseProgram, BumpVersionPushesTheBranchTheChangelogFinds) {
    const FinishedProcess bumped = release({"bump-version"}, {}, "m\n");
    ASSERT_EQ(bumped.returncode, 0) << bumped.stdout << bumped.stderr;
    EXPECT_THAT(bumped.stdout,
                HasSubstr("Current Drovanel version is 1.4.0\n"
                          "Are you trying to bump a [M]ajor, [m]inor, or [p]atch version? (default: "
                          "patch)"));
    EXPECT_THAT(bumped.stdout, HasSubstr("The new Drovanel version will be 1.5.0\n"));
    EXPECT_EQ(version_at(origin(), "automated/bump-drovanel-v1.5.0"), "1.5.0");

    test::git(repo(), {"checkout", "-q", "main"});
    test::git(repo(),
              {"merge", "-q", "--no-ff", "-m", "Merge branch 'automated/bump-drovanel-v1.5.0' into 'main'",
               "automated/bump-drovanel-v1.5.0"});
    const LocalGitRepo local(repo());
    EXPECT_THAT(get_versions(local), ::testing::Contains("1.5.0"));
}

TEST_F(ReleaseProgram, BumpVersionTakesOnlyItsThreeAnswers) {
    struct Case {
        std::string name;
        std::optional<std::string> answer;  // none: standard input closed without a line
        int status;
        std::string new_branch;  // empty: nothing may change
    };
    const std::vector<Case> cases{
        {"empty line is a patch", "\n", 0, "automated/bump-drovanel-v1.4.1"},
        {"major", "M\n", 0, "automated/bump-drovanel-v2.0.0"},
        {"anything else", "x\n", 1, ""},
        {"no answer at all", "", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::git(repo(), {"checkout", "-q", "-f", "main"});
        const std::string origin_before = refs(origin());
        const FinishedProcess bumped = release({"bump-version"}, {}, c.answer);
        EXPECT_EQ(bumped.returncode, c.status) << bumped.stderr;
        if (c.new_branch.empty()) {
            EXPECT_EQ(refs(origin()), origin_before);
            EXPECT_EQ(read_project_version(repo() / "drovanel.toml"), "1.4.0");
        } else {
            EXPECT_EQ(version_at(origin(), c.new_branch), c.new_branch.substr(c.new_branch.rfind('v') + 1));
        }
    }
}

TEST_F(ReleaseProgram, SetupBuildVarsPrintsTheEnvironmentsReleaseAndDsn) {
    const ProcessEnv dsns{{"DROVANEL_DEV_FRONTEND_SENTRY_DSN", "https://dev@example.invalid/1"},
                          {"DROVANEL_TESTING_FRONTEND_SENTRY_DSN", "https://testing@example.invalid/2"},
                          {"DROVANEL_PRODUCTION_FRONTEND_SENTRY_DSN", "https://it's@example.invalid/3"}};
    struct Case {
        std::string environment;
        int status;
        std::string output;
    };
    const std::vector<Case> cases{
        {"dev", 0,
         "export DROVANEL_SENTRY_RELEASE_ID='1.4.0-dev'\nexport "
         "DROVANEL_FRONTEND_SENTRY_DSN='https://dev@example.invalid/1'\n"},
        {"testing", 0,
         "export DROVANEL_SENTRY_RELEASE_ID='1.4.0-testing'\nexport "
         "DROVANEL_FRONTEND_SENTRY_DSN='https://testing@example.invalid/2'\n"},
        // A quote in a value cannot end the shell's quoting.
        {"production", 0,
         "export DROVANEL_SENTRY_RELEASE_ID='1.4.0'\nexport "
         "DROVANEL_FRONTEND_SENTRY_DSN='https://it'\\''s@example.invalid/3'\n"},
        {"staging", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment);
        const FinishedProcess vars = release({"setup-build-vars", c.environment}, dsns);
        EXPECT_EQ(vars.returncode, c.status);
        EXPECT_EQ(vars.stdout, c.output);
        if (c.status == 0) {
            // What a shell makes of it.
            const FinishedProcess evaluated =
                run_blocking({"bash", "-c",
                              "eval \"$1\"; printf '%s|%s' \"$DROVANEL_SENTRY_RELEASE_ID\" "
                              "\"$DROVANEL_FRONTEND_SENTRY_DSN\"",
                              "bash", vars.stdout});
            EXPECT_THAT(evaluated.stdout, HasSubstr("|https://"));
        } else {
            EXPECT_THAT(vars.stderr, HasSubstr("staging"));
        }
    }
}

TEST_F(ReleaseProgram, SyncFrontendVersionWritesTheSemanticVersionInPlace) {
    const std::string package =
        "{\n  \"name\": \"drovanel-frontend\",\n  \"version\": \"0.1.0\",\n  \"private\": true,\n"
        "  \"scripts\": {\n    \"build\": \"vite build\"\n  }\n}\n";
    struct Case {
        std::string name;
        std::string version;
        std::vector<std::string> arguments;
        int status;
        std::string version_written;  // empty: the file unchanged
        std::string message;
    };
    const std::vector<Case> cases{
        {"candidate",
         "1.4.0rc2",
         {},
         0,
         "1.4.0-rc.2",
         "Updated frontend package.json version: 0.1.0 \u2192 1.4.0-rc.2\n"},
        {"reverse",
         "1.4.0rc2",
         {"--reverse"},
         0,
         "0.0.0",
         "Reset frontend package.json version: 0.1.0 \u2192 0.0.0\n"},
        {"post-release", "1.4.0.post1", {}, 1, "", "Post releases cannot be converted to semver"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(repo() / "frontend" / "package.json", package);
        test::write_text(repo() / "drovanel.toml", "[project]\nversion = \"" + c.version + "\"\n");
        std::vector<std::string> arguments{"sync-frontend-version"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const FinishedProcess synced = release(arguments);
        EXPECT_EQ(synced.returncode, c.status);
        EXPECT_THAT(synced.stdout + synced.stderr, HasSubstr(c.message));
        std::string expected = package;
        if (!c.version_written.empty()) expected.replace(expected.find("0.1.0"), 5, c.version_written);
        EXPECT_EQ(test::read_file(repo() / "frontend" / "package.json"), expected);
    }
    std::filesystem::remove_all(repo() / "frontend");
    const FinishedProcess missing = release({"sync-frontend-version"});
    EXPECT_EQ(missing.returncode, 1);
    EXPECT_THAT(missing.stderr, HasSubstr("Frontend package.json not found at " +
                                          (repo() / "frontend" / "package.json").string()));
}

TEST_F(ReleaseProgram, VersionAndTheVersionFileGiveTheBuildItsIdentity) {
    const std::string sha = test::git_line(repo(), {"rev-parse", "--short", "HEAD"});
    const FinishedProcess version = release({"version"});
    EXPECT_EQ(version.stdout, "Drovanel v1.4.0\nGit SHA:  " + sha + "\n");
    ASSERT_EQ(release({"create-version-file"}).returncode, 0);
    EXPECT_EQ(test::read_file(repo() / "resources" / "_version"),
              "# Drovanel v1.4.0 version file, autogenerated by the build process.\n# Do not edit.\n"
              "version = \"1.4.0\"\ngit_sha = \"" +
                  sha + "\"\n");

    // What the build configures from: the manifest's version, and the commit from the version file
    // when there is no ".git" (a source archive), but git's own answer where there is one.
    const auto build_identity = [](const std::filesystem::path& root) {
        const FinishedProcess printed =
            run_blocking({"cmake", "-DROOT=" + root.string(), "-P",
                          std::string(DROVANEL_SOURCE_DIR) + "/cmake/drovanel_version.cmake"},
                         {.cwd = root});
        return printed.stderr;
    };
    const std::filesystem::path archive = folder_.path() / "archive";
    test::write_text(archive / "drovanel.toml", "[project]\nversion = \"1.4.0rc1\"\n");
    std::filesystem::copy(repo() / "resources", archive / "resources");
    EXPECT_EQ(build_identity(archive), "1.4.0rc1 1.4.0 " + sha + "\n");
    test::write_text(repo() / "resources" / "_version", "git_sha = \"0000000\"\n");
    EXPECT_EQ(build_identity(repo()), "1.4.0 1.4.0 " + sha + "\n");
    std::filesystem::remove(archive / "resources" / "_version");
    EXPECT_EQ(build_identity(archive), "1.4.0rc1 1.4.0 \n");
}

TEST_F(ReleaseProgram, ThisRepositoryBuildsNoDesktopPackages) {
    ProcessEnv env = current_process_env();
    env["PATH"] = path_;
    const FinishedProcess built = run_blocking({DROVANEL_RELEASE_PROGRAM, "create-publication-artifacts"},
                                               {.is_checked = false, .cwd = DROVANEL_SOURCE_DIR, .env = env});
    EXPECT_EQ(built.returncode, 1);
    EXPECT_THAT(built.stderr, HasSubstr("Desktop packages are not built from this repository"));
}

// The auto-update manifests, from a package folder two levels above where the command runs.
class AutoupdateManifest : public ReleaseProgram {
  protected:
    std::filesystem::path dist() const { return folder_.path() / "dist"; }
    std::filesystem::path where() const { return repo() / "desktop"; }
};

TEST_F(AutoupdateManifest, DescribesTheOnePackageByteForByte) {
    test::write_text(repo() / "drovanel.toml", "[project]\nversion = \"1.4.0rc2\"\n");
    std::filesystem::create_directories(where());
    const std::filesystem::path package = dist() / "linux" / "Drovanel-1.4.0.AppImage";
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += fmt::format("{} ", i);
    test::write_text(package, bytes);
    test::write_text(dist() / "Drovanel.zip", "another platform's package\n");

    ConcurrencyGroup group("manifest");
    group.run([&](ConcurrencyGroup& g) {
        const auto fixed = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5} +
                           std::chrono::minutes{6} + std::chrono::seconds{7} + std::chrono::microseconds{89};
        const ReleaseContext context{.group = g, .cwd = where(), .clock = [&] { return fixed; }};
        EXPECT_EQ(generate_autoupdate_manifest_linux(context), 0);
    });
    const std::string sha512 = run_blocking({"bash", "-c", "openssl dgst -sha512 -binary \"$1\" | base64 -w0",
                                             "bash", package.string()})
                                   .stdout;
    const std::string size = run_blocking({"stat", "-c", "%s", package.string()}).stdout;
    EXPECT_EQ(test::read_file(dist() / "linux" / "latest-linux.yml"),
              "version: 1.4.0-rc.2\nfiles:\n  - url: Drovanel-1.4.0.AppImage\n    sha512: " + sha512 +
                  "\n    size: " + size + "releaseDate: 2026-03-04T05:06:07.000089+00:00\n");
}

TEST_F(AutoupdateManifest, RefusesWithoutExactlyOnePackage) {
    std::filesystem::create_directories(where());
    struct Case {
        std::string name;
        std::string command;
        std::function<void()> arrange;
        std::string error;
    };
    const std::string folder = std::filesystem::weakly_canonical(dist()).string();
    const std::vector<Case> cases{
        {"no folder", "generate-autoupdate-manifest-linux", [] {},
         "Package artifact directory not found at " + folder + ". Please run just pkg\n"},
        {"none", "generate-autoupdate-manifest-linux",
         [&] { test::write_text(dist() / "Drovanel.zip", "mac\n"); },
         "No .AppImage files found in " + folder + "\n"},
        {"two zips", "generate-autoupdate-manifest-macos",
         [&] { test::write_text(dist() / "arm" / "Drovanel.zip", "mac arm\n"); },
         "Cannot proceed with multiple .zip files in " + folder + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const FinishedProcess refused =
            run_blocking({DROVANEL_RELEASE_PROGRAM, c.command}, {.is_checked = false, .cwd = where()});
        EXPECT_EQ(refused.returncode, 1);
        EXPECT_EQ(refused.stderr, c.error);
        EXPECT_FALSE(std::filesystem::exists(dist() / "latest-mac.yml"));
    }
}

// publish: the package the justfile builds goes to "latest" and "internal" through the real aws.
class PublishRelease : public ReleaseFixture<test::ObjectStoreTest> {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        ObjectStoreTest::SetUpTestSuite();
    }

    // Buckets of each test's own: the store lives as long as the suite.
    static inline int buckets_made_ = 0;

    void SetUp() override {
        ReleaseFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!std::filesystem::exists("/usr/bin/aws")) {
            if (is_ci()) FAIL() << "aws is not installed (scripts/install-deps.sh installs Debian's awscli)";
            GTEST_SKIP() << "aws is not installed";
        }
        env_ = store().environment();
        env_["AWS_ENDPOINT_URL"] = store().endpoint();
        env_["AWS_DEFAULT_REGION"] = "us-east-1";
        // Nothing of this machine's AWS set-up, and no instance metadata lookup off loopback.
        env_["AWS_EC2_METADATA_DISABLED"] = "true";
        env_["AWS_CONFIG_FILE"] = (folder_.path() / "no-aws-config").string();
        env_["AWS_SHARED_CREDENTIALS_FILE"] = (folder_.path() / "no-aws-credentials").string();
        ++buckets_made_;
        releases_bucket_ = fmt::format("drovanel-test-releases-{}", buckets_made_);
        channels_bucket_ = fmt::format("drovanel-test-channels-{}", buckets_made_);
        env_["S3_BUCKET_RELEASES"] = releases_bucket_;
        env_["S3_BUCKET_CHANNELS"] = channels_bucket_;
        ProcessEnv aws_env = current_process_env();
        aws_env["PATH"] = path_;
        for (const auto& [name, value] : env_) aws_env[name] = value;
        for (const std::string& name : {releases_bucket_, channels_bucket_}) {
            const FinishedProcess bucket =
                run_blocking({"aws", "s3", "mb", "s3://" + name, "--endpoint-url", store().endpoint()},
                             {.is_checked = false, .timeout = Seconds(60), .env = aws_env});
            ASSERT_EQ(bucket.returncode, 0) << bucket.stderr;
        }
    }

    void write_justfile(const std::string& pkg_recipe) const {
        test::write_text(repo() / "justfile", "refresh:\n    @true\n\npkg:\n    " + pkg_recipe + "\n");
    }
    http::Response get(std::string_view bucket, std::string_view key) const {
        return http::send({.url = fmt::format("{}/{}/{}", store().endpoint(), bucket, key)});
    }

    ProcessEnv env_;
    std::string releases_bucket_;
    std::string channels_bucket_;
};

TEST_F(PublishRelease, UploadsTheDiskImageToLatestAndInternal) {
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string bytes = "a disk image of 1.4.0\n";
    write_justfile("mkdir -p ../dist && printf '" + bytes.substr(0, bytes.size() - 1) +
                   "\\n' > ../dist/Drovanel.dmg");
    const std::string artifact = (folder_.path() / "dist" / "Drovanel.dmg").string();

    const FinishedProcess dry = release({"publish", "--dry-run"}, env_);
    ASSERT_EQ(dry.returncode, 0) << dry.stdout << dry.stderr;
    EXPECT_THAT(dry.stdout, HasSubstr("About to publish for Drovanel 1.4.0 from git sha " +
                                      test::git_line(repo(), {"rev-parse", "--short", "HEAD"}) +
                                      " on platform 'Linux'\n"));
    EXPECT_THAT(dry.stdout, HasSubstr("  \u2022 Found Drovanel.dmg\n"));
    EXPECT_THAT(dry.stdout, HasSubstr("Would have updated 'latest' and 'internal' to " + artifact +
                                      ", but dry-run mode was enabled.\n"));
    EXPECT_EQ(get(releases_bucket_, "drovanel-1.4.0.dmg").status, 404);
    EXPECT_EQ(get(channels_bucket_, "internal/drovanel.dmg").status, 404);

    const FinishedProcess published = release({"publish"}, env_);
    ASSERT_EQ(published.returncode, 0) << published.stdout << published.stderr;
    EXPECT_THAT(published.stdout, HasSubstr("  \u2022 Publishing artifacts to S3\n"));
    const http::Response latest = get(releases_bucket_, "drovanel-1.4.0.dmg");
    EXPECT_EQ(latest.status, 200);
    EXPECT_EQ(latest.body, bytes);
    const http::Response internal = get(channels_bucket_, "internal/drovanel.dmg");
    EXPECT_EQ(internal.status, 200);
    EXPECT_EQ(internal.body, bytes);
    // "stable" is never published to.
    EXPECT_EQ(get(channels_bucket_, "drovanel.dmg").status, 404);
}

TEST_F(PublishRelease, RefusesBeforeAnyUpload) {
    if (IsSkipped() || HasFatalFailure()) return;
    // The packaging step builds nothing: there is no disk image to publish.
    write_justfile("@true");
    const FinishedProcess nothing_built = release({"publish"}, env_);
    EXPECT_EQ(nothing_built.returncode, 1);
    EXPECT_THAT(nothing_built.stderr,
                HasSubstr("No artifact at " + (folder_.path() / "dist" / "Drovanel.dmg").string()));

    // Without aws nothing is built or uploaded at all.
    write_justfile("mkdir -p ../dist && touch ../dist/Drovanel.dmg");
    const std::filesystem::path bin = folder_.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink("/usr/bin/git", bin / "git");
    std::filesystem::create_symlink(std::filesystem::path(path_.substr(0, path_.find(':'))) / "just",
                                    bin / "just");
    ProcessEnv without_aws = env_;
    without_aws["PATH"] = bin.string();
    const FinishedProcess no_aws = release({"publish"}, without_aws);
    EXPECT_EQ(no_aws.returncode, 1);
    EXPECT_THAT(no_aws.stderr, HasSubstr("`aws` is not installed"));
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "dist" / "Drovanel.dmg"));
    EXPECT_EQ(get(releases_bucket_, "drovanel-1.4.0.dmg").status, 404);
}

}  // namespace
}  // namespace drovanel::maint
