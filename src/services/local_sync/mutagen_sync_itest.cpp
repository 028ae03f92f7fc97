#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"
#include "services/local_sync/mutagen_sync.hpp"
#include "services/local_sync/observer.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/local_sync_participants.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "test_support/workspace_over_sshd.hpp"

namespace drovanel {
namespace mutagen_sync_itest_detail {

using ::testing::HasSubstr;

// What a path holds on one side: nothing, a file's content, or a link's target.
struct Entry {
    enum Kind { ABSENT, FILE, LINK, FOLDER } kind = ABSENT;
    std::string text;
    bool is_executable = false;
    bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Entry& entry) {
    static const char* const kKinds[] = {"absent", "file", "link", "folder"};
    return out << kKinds[entry.kind] << " " << ::testing::PrintToString(entry.text)
               << (entry.is_executable ? " +x" : "");
}
const Entry kAbsent{};
Entry file(std::string text, bool is_executable = false) {
    return {Entry::FILE, std::move(text), is_executable};
}
Entry link(std::string target) {
    return {Entry::LINK, std::move(target)};
}
const Entry kFolder{Entry::FOLDER};

Entry local_entry(const std::filesystem::path& path) {
    const auto status = std::filesystem::symlink_status(path);
    if (std::filesystem::is_symlink(status)) return link(std::filesystem::read_symlink(path).string());
    if (std::filesystem::is_directory(status)) return kFolder;
    if (!std::filesystem::exists(status)) return kAbsent;
    const bool is_executable =
        (status.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
    return file(test::read_file(path), is_executable);
}

// A session's test bed: the user's repository on the host and a container with sshd and the control
// plane, whose /code the sync reaches as a task's.
class MutagenSyncItest : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() { test::isolate_git_config(); }

    void SetUp() override {
        DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        workspace.emplace(/*has_control_plane=*/true);
        test::init_repo(user);
        remote_url = workspace->environment().get_repo_url_for_mutagen();
        // Docker's proxy forwards the published port a moment after the start.
        const auto endpoint = parse_remote_mutagen_url(remote_url);
        ASSERT_TRUE(test::wait_until([&] {
            try {
                run_mutagen_cmd(group(), {program_ssh_client().string(), "-p", std::to_string(endpoint.port),
                                          endpoint.ssh_destination(), "true"});
                return true;
            } catch (const std::exception&) {
                return false;
            }
        }));
    }

    void TearDown() override {
        if (workspace) stop_mutagen_daemon(group());
    }

    ConcurrencyGroup& group() { return workspace->container().group(); }
    std::string agent(const std::string& script, bool is_checked = true) {
        return workspace->container().run_script(script, false, is_checked);
    }
    Entry remote_entry(const std::string& relative) {
        const std::string path = "/code/" + relative;
        const std::string kind =
            agent("p=" + shell(path) +
                  "; if [ -L \"$p\" ]; then echo L; elif [ -d \"$p\" ]; then echo D; "
                  "elif [ -f \"$p\" ]; then if [ -x \"$p\" ]; then echo X; else echo F; fi; "
                  "else echo A; fi");
        if (kind == "L\n") return link(trimmed(agent("readlink " + shell(path))));
        if (kind == "D\n") return kFolder;
        if (kind == "A\n") return kAbsent;
        return file(workspace->environment().read_file(path), kind == "X\n");
    }
    static std::string shell(const std::string& text) { return "'" + text + "'"; }
    static std::string trimmed(std::string text) {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    std::optional<test::WorkspaceOverSshd> workspace;
    test::TempDir temp;
    const std::filesystem::path user = temp.path() / "user";
    std::string remote_url;
    const std::string name = mutagen_sync_name_for("prj_one", "tsk_a");
};

// The connection masters' sockets that are there now.
int master_sockets() {
    const auto options = ssh_connection_sharing_options();
    const std::filesystem::path control_path = options.back().substr(std::string_view("ControlPath=").size());
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(control_path.parent_path(), error))
        count += entry.is_socket() ? 1 : 0;
    return count;
}

bool has_message(const test::LogCapture& logs, std::string_view part,
                 std::optional<int> level = std::nullopt) {
    const auto records = logs.records();
    return std::any_of(records.begin(), records.end(), [&](const log::Record& record) {
        return record.message.find(part) != std::string::npos && (!level || record.level.no == *level);
    });
}

// The session store alone: no container answers, so nothing may try to reach one.
class MutagenSessionStoreItest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        test::use_temporary_data_folder();
    }
    void SetUp() override {
        std::filesystem::remove_all(mutagen_session_store_folder());
        test::init_repo(user);
        group.enter();
    }
    void TearDown() override { group.exit(); }

    void create(const std::string& session_name) {
        create_controlled_mutagen_sync(session_name, MutagenSyncStep::BIDIRECTIONAL_USER_ALWAYS_WINS,
                                       user.string(), kUnreachable, {}, group);
    }
    std::filesystem::path profile(const std::string& session_name) {
        return mutagen_session_folder(session_name) / "sync.prf";
    }

    // A port nothing listens on: a command that tried would fail.
    static constexpr const char* kUnreachable = "drovanel@127.0.0.1:1:/code";
    ConcurrencyGroup group{"mutagen_session_store"};
    test::TempDir temp;
    const std::filesystem::path user = temp.path() / "user";
};

}  // namespace mutagen_sync_itest_detail

using mutagen_sync_itest_detail::Entry;
using mutagen_sync_itest_detail::file;
using mutagen_sync_itest_detail::has_message;
using mutagen_sync_itest_detail::kAbsent;
using mutagen_sync_itest_detail::kFolder;
using mutagen_sync_itest_detail::link;
using mutagen_sync_itest_detail::local_entry;
using mutagen_sync_itest_detail::master_sockets;
using mutagen_sync_itest_detail::MutagenSessionStoreItest;
using mutagen_sync_itest_detail::MutagenSyncItest;
using ::testing::HasSubstr;

TEST_F(MutagenSyncItest, TheUsersSideWinsEveryConflictAndTheRestSyncsBothWays) {
    struct Row {
        std::string path;
        // Both sides hold "base" before the edits.
        bool is_shared_at_start;
        std::string local_edit;
        std::string remote_edit;
        Entry expected;
    };
    const std::vector<Row> rows = {
        {"both-edited", true, "echo mine > both-edited", "echo theirs > both-edited", file("mine\n")},
        {"deleted-here-edited-there", true, "rm deleted-here-edited-there",
         "echo theirs > deleted-here-edited-there", kAbsent},
        {"edited-here-deleted-there", true, "echo mine > edited-here-deleted-there",
         "rm edited-here-deleted-there", file("mine\n")},
        {"both-created", false, "echo mine > both-created", "echo theirs > both-created", file("mine\n")},
        {"folder-or-file", false, "mkdir folder-or-file", "echo theirs > folder-or-file", kFolder},
        {"remote-only-edit", true, "", "echo theirs > remote-only-edit", file("theirs\n")},
        {"remote-only-deletion", true, "", "rm remote-only-deletion", kAbsent},
        {"symlink", false, "ln -s some/target symlink", "", link("some/target")},
        {"new-tool", false, "printf 'echo hi\\n' > new-tool && chmod 755 new-tool", "",
         file("echo hi\n", true)},
        // The user's copy is ignored when the session starts.
        {"ignored/cache", false, "", "mkdir -p ignored && echo theirs > ignored/cache", kAbsent},
        {"node_modules/lib.js", false, "mkdir -p node_modules && echo mine > node_modules/lib.js", "",
         kAbsent},
    };
    test::write_text(user / ".gitignore", "ignored/\n");
    test::write_text(user / "ignored/cache", "mine\n");
    for (const auto& row : rows)
        if (row.is_shared_at_start) test::write_text(user / row.path, "base\n");
    auto session = create_bidirectional_user_prioritized_sync(user, remote_url, name, group());
    for (const auto& row : rows)
        if (row.is_shared_at_start) ASSERT_EQ(remote_entry(row.path), file("base\n")) << row.path;

    std::string local_script = "set -e; cd " + user.string();
    std::string remote_script = "set -e";
    for (const auto& row : rows) {
        if (!row.local_edit.empty()) local_script += "; " + row.local_edit;
        if (!row.remote_edit.empty()) remote_script += "; " + row.remote_edit;
    }
    group().run_process_to_completion({"bash", "-c", local_script});
    agent(remote_script);
    session->flush();

    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // What one side ignores stays where it was made.
        if (row.path.rfind("ignored/", 0) == 0) {
            EXPECT_EQ(local_entry(user / row.path), file("mine\n"));
            EXPECT_EQ(remote_entry(row.path), file("theirs\n"));
            continue;
        }
        if (row.path.rfind("node_modules/", 0) == 0) {
            EXPECT_EQ(local_entry(user / row.path), file("mine\n"));
            EXPECT_EQ(remote_entry(row.path), kAbsent);
            continue;
        }
        EXPECT_EQ(local_entry(user / row.path), row.expected);
        EXPECT_EQ(remote_entry(row.path), row.expected);
    }
    EXPECT_EQ(remote_entry("folder-or-file"), kFolder);
    session->terminate();
}

TEST_F(MutagenSyncItest, TheReplicaMirrorsTheWorkspaceAndKeepsWhatGitIgnores) {
    // Names that git's line form quotes and that globs read as patterns.
    const std::vector<std::string> ignored = {"it's.log",     "caf\xC3\xA9.log", "star*.log",
                                              "br[acket.log", "cu{rly}.log",     "with space.log"};
    std::string gitignore = "cache/\n";
    for (const auto& ignored_name : ignored) {
        std::string line;
        for (const char c : ignored_name) {
            if (c == '*' || c == '[') line += '\\';
            line += c;
        }
        gitignore += line + "\n";
    }
    test::write_text(user / ".gitignore", gitignore);
    agent("cat > .gitignore <<'EOF'\n" + gitignore +
          "EOF\nmkdir -p src && echo agent > src/main.c && echo agent > README");
    for (const auto& ignored_name : ignored) test::write_text(user / ignored_name, "user's\n");
    test::write_text(user / "cache/blob", "user's\n");
    test::write_text(user / "node_modules/dep/index.js", "user's\n");
    test::write_text(user / "extra.txt", "stale\n");
    test::write_text(user / "old/deep/file.txt", "stale\n");
    test::write_text(user / "README", "user's\n");
    const std::string git_head = test::git_line(user, {"rev-parse", "HEAD"});

    overwrite_local_with_remote_once(user, remote_url, name + "-init", group());

    EXPECT_EQ(local_entry(user / "src/main.c"), file("agent\n"));
    EXPECT_EQ(local_entry(user / "README"), file("agent\n"));
    EXPECT_EQ(local_entry(user / "extra.txt"), kAbsent);
    EXPECT_EQ(local_entry(user / "old"), kAbsent);
    for (const auto& ignored_name : ignored)
        EXPECT_EQ(local_entry(user / ignored_name), file("user's\n")) << ignored_name;
    EXPECT_EQ(local_entry(user / "cache/blob"), file("user's\n"));
    EXPECT_EQ(local_entry(user / "node_modules/dep/index.js"), file("user's\n"));
    EXPECT_EQ(test::git_line(user, {"rev-parse", "HEAD"}), git_head);
    // The one-way session is gone once done.
    EXPECT_FALSE(std::filesystem::exists(mutagen_session_folder(name + "-init")));
}

TEST_F(MutagenSyncItest, ASameSizeRewriteRightAfterAFlushStillReachesTheOtherSide) {
    test::write_text(user / "file.txt", "round-00-a\n");
    auto session = create_bidirectional_user_prioritized_sync(user, remote_url, name, group());
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const std::string first = fmt::format("round-{:02}-a\n", round);
        const std::string second = fmt::format("round-{:02}-b\n", round);
        test::write_text(user / "file.txt", first);
        session->flush({"file.txt"});
        test::write_text(user / "file.txt", second);
        session->flush({"file.txt"});
        EXPECT_EQ(workspace->environment().read_file("/code/file.txt"), second);
    }
    session->terminate();
}

TEST_F(MutagenSyncItest, AFlushOfAThousandChangedPathsEndsWell) {
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 1000; ++i) {
        paths.emplace_back(fmt::format("many/folder-{:02}/a-rather-long-file-name-{:04}.txt", i % 20, i));
        test::write_text(user / paths.back(), "start\n");
    }
    auto session = create_bidirectional_user_prioritized_sync(user, remote_url, name, group());
    for (const auto& path : paths) test::write_text(user / path, "changed\n");
    session->flush(paths);
    EXPECT_EQ(agent("cat many/*/* | sort | uniq -c | sed 's/^ *//'"), "1000 changed\n");
    session->terminate();
}

TEST_F(MutagenSyncItest, AnEmptiedUserFolderPausesTheSessionAndTheWorkspaceKeepsItsFiles) {
    test::write_text(user / "a.txt", "a\n");
    test::write_text(user / "sub/b.txt", "b\n");
    auto session = create_bidirectional_user_prioritized_sync(user, remote_url, name, group());
    auto reconciler = std::make_shared<MutagenSyncSessionReconciler>(
        session, [] { return NoticeTuple{}; }, std::make_shared<Event>());
    auto callbacks = std::make_shared<test::RecordingLifecycleCallbacks>();
    {
        SlightlySaferObserver observer(group(), "mutagen_sync_itest_observer");
        LocalSyncPathBatchScheduler scheduler(observer.threading_context(), group(), callbacks, {reconciler},
                                              nullptr, Seconds(0.2), Seconds(2.0));
        register_batch_scheduler_with_observer(observer, scheduler);
        observer.start();
        // As an unmounted or wiped folder looks.
        for (const auto& entry : std::filesystem::directory_iterator(user))
            if (entry.path().filename() != ".git") std::filesystem::remove_all(entry.path());

        ASSERT_TRUE(callbacks->paused.wait_for_count(1));
        const auto paused = callbacks->paused.calls().front();
        EXPECT_EQ(paused.pending_tags, std::vector<std::string>{std::string(kLocalFiletreeSyncTag)});
        ASSERT_FALSE(paused.pause_notices.empty());
        EXPECT_THAT(paused.pause_notices.front().reason, HasSubstr("Failed to flush sync session"));
        EXPECT_TRUE(is_paused(scheduler.status()));
        observer.stop();
    }
    EXPECT_EQ(remote_entry("a.txt"), file("a\n"));
    EXPECT_EQ(remote_entry("sub/b.txt"), file("b\n"));
    EXPECT_EQ(remote_entry("README.md"), file("hello\n"));
    session->terminate();
}

TEST_F(MutagenSyncItest, ASessionWhoseFarArchiveVanishedIsCreatedAgainAndSyncs) {
    test::write_text(user / "file.txt", "one\n");
    auto session = create_bidirectional_user_prioritized_sync(user, remote_url, name, group());
    MutagenSyncSessionReconciler reconciler(
        session, [] { return NoticeTuple{}; }, std::make_shared<Event>());
    agent("rm -rf \"$HOME/.drovanel-sync/" + name + "\"");
    test::write_text(user / "file.txt", "two\n");
    const test::LogCapture logs;
    reconciler.handle_path_changes({user / "file.txt"}, false);
    EXPECT_EQ(workspace->environment().read_file("/code/file.txt"), "two\n");
    EXPECT_TRUE(has_message(logs, "creating it again", log::kMediumPriority.no));
    // And it goes on as before.
    test::write_text(user / "file.txt", "three\n");
    reconciler.handle_path_changes({user / "file.txt"}, false);
    EXPECT_EQ(workspace->environment().read_file("/code/file.txt"), "three\n");
    session->terminate();
}

TEST_F(MutagenSyncItest, OverlappingFlushesTakeTurnsAndBothEndWell) {
    for (int i = 0; i < 200; ++i) test::write_text(user / fmt::format("f{:03}.txt", i), "start\n");
    auto session = create_bidirectional_user_prioritized_sync(user, remote_url, name, group());
    MutagenSyncSession second(name, user, MutagenSyncStep::BIDIRECTIONAL_USER_ALWAYS_WINS, group(),
                              remote_url);
    for (int i = 0; i < 200; ++i) test::write_text(user / fmt::format("f{:03}.txt", i), "changed\n");
    std::exception_ptr first_failure;
    std::exception_ptr second_failure;
    std::thread other([&] {
        try {
            second.flush();
        } catch (...) {
            second_failure = std::current_exception();
        }
    });
    try {
        session->flush();
    } catch (...) {
        first_failure = std::current_exception();
    }
    other.join();
    EXPECT_EQ(first_failure, nullptr);
    EXPECT_EQ(second_failure, nullptr);
    EXPECT_EQ(workspace->environment().read_file("/code/f199.txt"), "changed\n");
    session->terminate();
}

TEST_F(MutagenSyncItest, ALostServerFailsTheFlushWithExitCode3UnlessTheSessionIsStopping) {
    test::write_text(user / "file.txt", "one\n");
    auto session = create_bidirectional_user_prioritized_sync(user, remote_url, name, group());
    const auto stop_event = std::make_shared<Event>();
    MutagenSyncSessionReconciler reconciler(
        session, [] { return NoticeTuple{}; }, stop_event);
    workspace->container().run_script("pkill -x sshd || true", /*run_as_root=*/true);
    test::write_text(user / "file.txt", "two\n");

    std::optional<MutagenSyncErrorFields> failure;
    try {
        reconciler.handle_path_changes({user / "file.txt"}, false);
    } catch (const MutagenSyncError& error) {
        failure = error.fields();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->exit_code, 3);
    EXPECT_THAT(failure->stderr.value_or(""), HasSubstr("Lost connection"));
    EXPECT_EQ(failure->operation, "BIDIRECTIONAL_USER_ALWAYS_WINS.flush");

    stop_event->set();
    const test::LogCapture logs;
    EXPECT_NO_THROW(reconciler.flush_with_resurrection_if_dead());
    EXPECT_TRUE(has_message(logs, "mutagen flush error. elapsed=", log::kMediumPriority.no));
    EXPECT_TRUE(has_message(logs, "is_stop_event_set=true"));
    session->terminate();
}

TEST_F(MutagenSyncItest, StoppingTheDaemonEndsEveryConnectionMaster) {
    test::write_text(user / "file.txt", "one\n");
    auto session = create_bidirectional_user_prioritized_sync(user, remote_url, name, group());
    ASSERT_EQ(master_sockets(), 1);
    {
        const test::LogCapture logs;
        stop_mutagen_daemon(group());
        // A master acknowledges its exit before it removes its socket.
        EXPECT_TRUE(test::wait_until([] { return master_sockets() == 0; }));
        EXPECT_FALSE(has_message(logs, "Mutagen daemon not running"));
    }
    const test::LogCapture logs;
    stop_mutagen_daemon(group());
    EXPECT_TRUE(has_message(logs, "Mutagen daemon not running, nothing to stop.", log::kDebug.no));
    // A terminated session leaves no connection behind either.
    session->flush();
    ASSERT_EQ(master_sockets(), 1);
    session->terminate();
    EXPECT_TRUE(test::wait_until([] { return master_sockets() == 0; }));
    EXPECT_EQ(agent("ls -A \"$HOME/.drovanel-sync\""), "");
}

TEST_F(MutagenSessionStoreItest, SessionsAreFoldersOfTheStore) {
    EXPECT_EQ(mutagen_sync_name_for("prj_a_b", "tsk_c_d"), "drovanel-prj-a-b-tsk-c-d");
    // Nothing to terminate: a debug line only.
    {
        const test::LogCapture logs;
        terminate_mutagen_session(group, "drovanel-missing");
        EXPECT_TRUE(
            has_message(logs, "Mutagen session drovanel-missing not found to terminate", log::kDebug.no));
        EXPECT_FALSE(has_message(logs, "Failed to terminate"));
    }
    // A session object that never acted leaves the session of that name alone.
    create("drovanel-kept");
    MutagenSyncSession untouched("drovanel-kept", user, MutagenSyncStep::BIDIRECTIONAL_USER_ALWAYS_WINS,
                                 group, kUnreachable);
    untouched.terminate();
    EXPECT_TRUE(std::filesystem::exists(profile("drovanel-kept")));

    // A repeated create of a listed session writes nothing; of an unlisted one, the session again.
    MutagenSyncSession session("drovanel-again", user, MutagenSyncStep::BIDIRECTIONAL_USER_ALWAYS_WINS, group,
                               kUnreachable);
    session.create();
    test::write_text(profile("drovanel-again"), "marker\n");
    session.create();
    EXPECT_EQ(test::read_file(profile("drovanel-again")), "marker\n");
    std::filesystem::remove_all(mutagen_session_folder("drovanel-again"));
    session.create();
    EXPECT_THAT(test::read_file(profile("drovanel-again")), HasSubstr("prefer = " + user.string()));

    // Names become paths here and in the container.
    for (const std::string refused : {"drovanel-a/b", "drovanel-../x", "drovanel-a b", "other-name"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(MutagenSyncSession(refused, user, MutagenSyncStep::BIDIRECTIONAL_USER_ALWAYS_WINS, group,
                                        kUnreachable),
                     AssertionError);
    }
    EXPECT_THROW(terminate_mutagen_session(group, "drovanel-a/b"), AssertionError);
}

TEST_F(MutagenSessionStoreItest, CommandsHoldTheSnapshotGuardOnlyWhileTheyStart) {
    SharedExclusiveLock guard;
    // A snapshot under way: the command waits for it.
    std::optional<SharedExclusiveLock::Held> snapshot(guard.exclusive_lock());
    std::atomic<bool> is_done = false;
    std::thread waiting([&] {
        run_mutagen_cmd(group, {"true"}, std::nullopt, &guard);
        is_done = true;
    });
    ASSERT_TRUE(test::wait_until([&] { return guard.waiting_sharers() == 1; }));
    EXPECT_FALSE(is_done);
    snapshot.reset();
    waiting.join();
    EXPECT_TRUE(is_done);

    // A running command does not hold a snapshot back.
    is_done = false;
    std::thread running([&] {
        run_mutagen_cmd(group, {"sleep", "3"}, std::nullopt, &guard);
        is_done = true;
    });
    ASSERT_TRUE(test::wait_until([&] {
        const auto processes = group.processes();
        return std::any_of(processes.begin(), processes.end(), [](const auto& process) {
            return process->command().front() == "sleep" && !process->is_finished();
        });
    }));
    const auto asked = std::chrono::steady_clock::now();
    { const auto taken = guard.exclusive_lock(); }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_FALSE(is_done);
    running.join();
    EXPECT_THROW(run_mutagen_cmd(group, {"false"}, std::nullopt, &guard), ProcessError);
}

TEST_F(MutagenSessionStoreItest, SessionsAreListedByPrefixAndByProject) {
    const ProjectID one;
    const ProjectID two;
    bool is_project_source_called = false;
    const auto projects = [&] {
        is_project_source_called = true;
        return std::vector<ProjectID>{one};
    };
    EXPECT_TRUE(get_all_drovanel_mutagen_sessions_for_projects(projects, group).empty());
    EXPECT_FALSE(is_project_source_called);

    const std::string first = mutagen_sync_name_for(one, TaskID());
    const std::string other = mutagen_sync_name_for(two, TaskID());
    for (const auto& session_name : {first, first + "-init", other}) create(session_name);
    // A folder without a profile is no session.
    std::filesystem::create_directories(mutagen_session_folder(first + "-stale"));

    std::vector<std::string> all = {first, first + "-init", other};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(get_all_drovanel_mutagen_session_names(group), all);
    EXPECT_EQ(get_all_drovanel_mutagen_session_names(group, other), std::vector<std::string>{other});
    EXPECT_EQ(get_all_drovanel_mutagen_sessions_for_projects(projects, group),
              (std::vector<std::string>{first, first + "-init"}));
    EXPECT_TRUE(is_project_source_called);
}

}  // namespace drovanel
