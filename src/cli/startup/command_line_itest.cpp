// The built program in a temporary data folder, and the start-up hooks in-process.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/startup/command_line.hpp"
#include "core/models/json.hpp"
#include "core/processes/running_process.hpp"
#include "database/database_urls.hpp"
#include "database/initialize.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_client.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/recording_posthog.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/websocket_client.hpp"

namespace drovanel::cli {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A port free a moment ago.
int free_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// How the program is started, beyond its arguments and data folder.
struct Launch {
    // What the program reads on its standard input, then end of file (none: /dev/null).
    std::optional<std::string> input;
    std::filesystem::path program = DROVANEL_PROGRAM;
    // None: the test's own.
    std::optional<std::filesystem::path> working_folder;
    // Set (a value) or removed (none), over the fixture's own.
    std::map<std::string, std::optional<std::string>> variables;
};

// The program, its output read as it comes. Killed if still running at the end.
class Program {
  public:
    // `input`: what the program reads on its standard input, then end of file (none: /dev/null).
    Program(const std::vector<std::string>& arguments, const std::filesystem::path& data_folder,
            const std::optional<std::string>& input = std::nullopt)
        : Program(arguments, data_folder, Launch{.input = input}) {}
    Program(const std::vector<std::string>& arguments, const std::filesystem::path& data_folder,
            const Launch& launch) {
        const std::optional<std::string>& input = launch.input;
        // Everything the child needs is made before the fork: only system calls run after it.
        std::vector<std::string> strings = {launch.program.string()};
        strings.insert(strings.end(), arguments.begin(), arguments.end());
        const std::size_t argument_count = strings.size();
        std::map<std::string, std::string> overrides = {
            {"DROVANEL_FOLDER", data_folder.string()},
            {"LOG_PATH", (data_folder / "logs").string()},
            // No network: no image downloads, gateway or providers that reach out.
            {"DOCKER_PROVIDER_ENABLED", "false"},
            {"TELVO_GATEWAY_BASE_URL", ""},
        };
        std::set<std::string> removed = {"DATABASE_URL"};
        for (const auto& [name, value] : launch.variables) {
            overrides.erase(name);
            if (value) overrides.emplace(name, *value);
            if (!value) removed.insert(name);
        }
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string entry = *variable;
            const std::string name = entry.substr(0, entry.find('='));
            if (!overrides.contains(name) && !removed.contains(name)) strings.push_back(entry);
        }
        for (const auto& [name, value] : overrides) strings.push_back(name + "=" + value);
        const std::string working_folder = launch.working_folder.value_or("").string();
        std::vector<char*> argv;
        std::vector<char*> envp;
        for (std::size_t i = 0; i < strings.size(); ++i)
            (i < argument_count ? argv : envp).push_back(strings[i].data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        int out[2];
        int err[2];
        ::pipe2(out, O_CLOEXEC);
        ::pipe2(err, O_CLOEXEC);
        int in[2] = {::open("/dev/null", O_RDONLY | O_CLOEXEC), -1};
        if (input) {
            ::close(in[0]);
            ::pipe2(in, O_CLOEXEC);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::dup2(in[0], 0);
            if (!working_folder.empty() && ::chdir(working_folder.c_str()) != 0) ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        if (input) {
            // Small enough for the pipe's buffer: written whole before the program reads.
            EXPECT_EQ(::write(in[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
            ::close(in[1]);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Program() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // Reads standard output until it holds `text`; false after `timeout`.
    bool wait_for_output(const std::string& text, std::chrono::seconds timeout = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (stdout_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!read_some(200)) return stdout_.find(text) != std::string::npos;
        }
        return true;
    }
    // The exit code; a program still running after `limit` is killed and fails the test, so that
    // a stop or refusal that hangs shows as such instead of holding the run.
    int wait_for_exit(std::chrono::seconds limit = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (read_some(1000)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the program did not exit within " << limit.count() << " s";
                ::kill(pid_, SIGKILL);
                break;
            }
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return *exit_code_;
    }
    // Reads until standard error holds `text`; false after `timeout`.
    bool wait_for_error(const std::string& text, std::chrono::seconds timeout = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (stderr_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!read_some(200)) return stderr_.find(text) != std::string::npos;
        }
        return true;
    }
    void signal(int number) const { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }
    const std::string& out() const { return stdout_; }
    const std::string& err() const { return stderr_; }

  private:
    // False once both pipes are closed.
    bool read_some(int timeout_ms) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, timeout_ms) <= 0) return true;
        bool is_open = false;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                is_open = true;
                continue;
            }
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(got));
                is_open = true;
            }
        }
        return is_open;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string stdout_;
    std::string stderr_;
    std::optional<int> exit_code_;
};

TEST(Program, ServesOnItsPortCreatesTheDatabaseRefusesASecondInstanceAndStopsCleanlyOnInterrupt) {
    test::TempDir folder;
    const int port = free_port();
    Program program({"--no-open-browser", "--port", std::to_string(port)}, folder.path());
    ASSERT_TRUE(program.wait_for_output(fmt::format("Listening on http://127.0.0.1:{}\n", port)))
        << program.err();
    EXPECT_THAT(program.out(), HasSubstr("Starting Drovanel server version "));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "database.db"));
    test::HttpClient client(port);
    const auto reply = client.send({.target = "/api/v1/session-token"});
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.header("set-cookie"), "x-session-token=; HttpOnly; Path=/; SameSite=strict");

    // A second instance on the same data folder is told, without waiting for the first to let go,
    // in one line, which one holds it. (The bound leaves room for a loaded run's start-up.)
    Program second({"--no-open-browser", "--port", std::to_string(free_port())}, folder.path());
    EXPECT_EQ(second.wait_for_exit(30s), 5);
    EXPECT_EQ(second.err(), fmt::format("Drovanel could not start: its data folder {} is in use by another "
                                        "Drovanel instance (PID {}). Stop that one, or set DROVANEL_FOLDER "
                                        "to another folder.\n",
                                        folder.path().string(), program.pid()));
    // One in another data folder finds the port taken.
    test::TempDir other;
    Program on_the_port({"--no-open-browser", "--port", std::to_string(port)}, other.path());
    EXPECT_EQ(on_the_port.wait_for_exit(), 1);
    EXPECT_THAT(on_the_port.err(), HasSubstr(fmt::format("Cannot listen on 127.0.0.1:{}", port)));

    program.signal(SIGINT);
    EXPECT_EQ(program.wait_for_exit(), 0) << program.err();
    EXPECT_THAT(program.out(),
                HasSubstr("\nAttempting shutdown and cleaning up. Please wait this can take a moment ...\n"));

    // The port is free again, and a termination request stops the next one as cleanly.
    Program again({"--no-open-browser", "--port", std::to_string(port)}, folder.path());
    ASSERT_TRUE(again.wait_for_output(fmt::format("Listening on http://127.0.0.1:{}\n", port)))
        << again.err();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_for_exit(), 0) << again.err();
    EXPECT_THAT(again.out(), HasSubstr("Attempting shutdown and cleaning up."));
}

TEST(Program, AnInterruptStopsWithinSecondsWhileAStreamClientNeverAnswersTheClose) {
    struct Case {
        std::string name;
        int interrupts;
        int exit_code;
    };
    const std::vector<Case> cases = {{"one interrupt", 1, 0}, {"a second interrupt", 2, 130}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        test::TempDir folder;
        const int port = free_port();
        Program program({"--no-open-browser", "--port", std::to_string(port)}, folder.path());
        ASSERT_TRUE(program.wait_for_output(fmt::format("Listening on http://127.0.0.1:{}\n", port)))
            << program.err();
        // It reads the full state, then nothing more: the server's close frame is never answered.
        test::WebsocketClient silent(port, {.target = "/api/v1/stream/ws"});
        ASSERT_TRUE(silent.read_text().has_value());
        program.signal(SIGINT);
        if (row.interrupts == 2) {
            ASSERT_TRUE(program.wait_for_output("Attempting shutdown", 10s));
            program.signal(SIGINT);
        }
        // A stop that waited for the close's answer would never end; the bound leaves room for a
        // loaded run.
        EXPECT_EQ(program.wait_for_exit(30s), row.exit_code) << program.err();
        EXPECT_THAT(program.err(), ::testing::Not(HasSubstr("could not start")));
    }
}

TEST(Program, VersionHelpAndBadOptionsEndBeforeAnythingStarts) {
    test::TempDir folder;
    Program version({"--version"}, folder.path());
    EXPECT_EQ(version.wait_for_exit(), 0);
    EXPECT_THAT(version.out(), ::testing::StartsWith("Drovanel version: "));
    // The browser opens unless told not to, and the help says so.
    Program help({"--help"}, folder.path());
    EXPECT_EQ(help.wait_for_exit(), 0);
    EXPECT_THAT(help.out(), ::testing::ContainsRegex("\n *--open-browser +Open [^\n]*\\(the default\\)"));
    EXPECT_THAT(help.out(), ::testing::ContainsRegex("\n *--no-open-browser +Do not open"));
    EXPECT_THAT(help.out(), ::testing::Not(HasSubstr("{false}")));
    Program bad_port({"--port", "99999"}, folder.path());
    EXPECT_NE(bad_port.wait_for_exit(), 0);
    EXPECT_THAT(bad_port.err(), HasSubstr("--port"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "database.db"));
}

TEST(Program, TheTerminalShowsInfoAndOneWarningForAMissingDockerWhileTheFileLogKeepsDebug) {
    test::TempDir folder;
    const int port = free_port();
    // The default level, and a Docker provider whose engine is not there.
    Program program(
        {"--no-open-browser", "--port", std::to_string(port)}, folder.path(),
        Launch{.variables = {{"LOG_LEVEL", std::nullopt},
                             {"DOCKER_PROVIDER_ENABLED", "true"},
                             {"DOCKER_HOST", "unix://" + (folder.path() / "no-engine.sock").string()},
                             {"IMAGE_CDN_BASE_URL", "http://127.0.0.1:9/"}}});
    ASSERT_TRUE(program.wait_for_output(fmt::format("Listening on http://127.0.0.1:{}\n", port)))
        << program.err();
    EXPECT_TRUE(program.wait_for_error("tasks cannot run until Docker is installed and running"))
        << program.err();
    program.signal(SIGINT);
    EXPECT_EQ(program.wait_for_exit(), 0) << program.err();

    std::size_t warnings = 0;
    std::istringstream lines(program.err());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_THAT(line, ::testing::Not(::testing::ContainsRegex("\\|(DEBUG|TRACE|DETAIL) *\\|"))) << line;
        if (line.find("Docker") != std::string::npos) {
            ++warnings;
            EXPECT_THAT(line, HasSubstr("|WARNING"));
        }
    }
    EXPECT_EQ(warnings, 1u) << program.err();
    std::stringstream file_log;
    file_log << std::ifstream(folder.path() / "logs" / "server" / "logs.jsonl").rdbuf();
    EXPECT_THAT(file_log.str(), HasSubstr("|DEBUG  |"));
}

TEST(Program, TheInstalledProgramServesFromAnotherFolderAndFindsItsDefaultDevelopmentContainer) {
    test::isolate_git_config();
    test::TempDir prefix;
    const FinishedProcess installed =
        run_blocking({DROVANEL_CMAKE, "--install", DROVANEL_BUILD_DIR, "--prefix", prefix.path().string()},
                     {.is_checked = false});
    ASSERT_EQ(installed.returncode, 0) << installed.stdout << installed.stderr;
    const auto resources = prefix.path() / "share" / "drovanel";
    const auto definition = resources / "docker" / "default_devcontainer" / "devcontainer.json";
    EXPECT_TRUE(std::filesystem::is_regular_file(definition));
    EXPECT_TRUE(
        std::filesystem::is_regular_file(resources / "docker" / "telvo_addons" / "Dockerfile.telvo_addons"));
    EXPECT_EQ(::access((resources / "docker" / "telvo_addons" / "telvo_upgrade_container.sh").c_str(), X_OK),
              0);

    test::TempDir elsewhere;
    test::TempDir data;
    const auto repo = elsewhere.path() / "repo";
    test::init_repo(repo);
    const int port = free_port();
    Program program(
        {"--no-open-browser", "--port", std::to_string(port)}, data.path(),
        Launch{.program = prefix.path() / "bin" / "drovanel", .working_folder = elsewhere.path()});
    ASSERT_TRUE(program.wait_for_output(fmt::format("Listening on http://127.0.0.1:{}\n", port)))
        << program.err();
    const auto post = [&](const std::string& target, const json::Json& body) {
        return test::HttpClient(port).send({.method = "POST",
                                            .target = target,
                                            .headers = {{"Content-Type", "application/json"}},
                                            .body = body.dump()});
    };
    const auto project = post("/api/v1/projects/initialize", {{"projectPath", repo.string()}});
    ASSERT_EQ(project.status, 200) << project.body;
    const std::string project_id = json::Json::parse(project.body).at("objectId").get<std::string>();
    // A repository without a definition of its own takes the default, found beside the program.
    const auto started =
        post("/api/v1/projects/" + project_id + "/tasks",
             {{"prompt", "Say hello"}, {"model", "CLAUDE-4-SONNET"}, {"sourceBranch", "main"}});
    ASSERT_EQ(started.status, 200) << started.body << program.err();
    const std::string task_id = json::Json::parse(started.body).at("id").get<std::string>();
    program.signal(SIGINT);
    EXPECT_EQ(program.wait_for_exit(), 0) << program.err();

    auto engine = database::create_new_engine("sqlite:///" + (data.path() / "database.db").string());
    std::string inputs;
    engine->transaction([&](sql::Transaction& t) {
        inputs = t.execute("SELECT input_data FROM task_latest WHERE object_id = ?", {sql::Value(task_id)})
                     .rows.at(0)
                     .get<std::string>(0);
    });
    EXPECT_EQ(json::Json::parse(inputs).at("image_config").at("devcontainer_json_path"), definition.string())
        << inputs;
}

TEST(Program, ANewerDatabaseIsResetOnlyWhenTheUserAgreesOnStandardInput) {
    struct Case {
        std::optional<std::string> input;
        bool is_reset;
    };
    const std::vector<Case> cases = {{"Y\n", true}, {"n\n", false}, {std::nullopt, false}};
    for (const auto& row : cases) {
        SCOPED_TRACE("input " + row.input.value_or("(none)"));
        test::TempDir folder;
        const auto database = folder.path() / "database.db";
        {
            auto engine = database::create_new_engine("sqlite:///" + database.string());
            database::initialize_db(*engine);
            engine->transaction([](sql::Transaction& t) {
                t.execute("UPDATE migration_version SET version_num = '9999_future'");
            });
        }
        const int port = free_port();
        Program program({"--no-open-browser", "--port", std::to_string(port)}, folder.path(), row.input);
        if (row.is_reset) {
            ASSERT_TRUE(program.wait_for_output(fmt::format("Listening on http://127.0.0.1:{}\n", port)))
                << program.err();
            EXPECT_THAT(program.out(), HasSubstr("Resetting the database..."));
            std::size_t backups = 0;
            for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
                if (entry.path().filename().string().starts_with("database.db.backup.")) ++backups;
            }
            EXPECT_GE(backups, 1u);
            program.signal(SIGINT);
            EXPECT_EQ(program.wait_for_exit(), 0) << program.err();
            continue;
        }
        // Declined (or no answer): the program ends with the data model's own exit code, database kept.
        EXPECT_EQ(program.wait_for_exit(), 3) << program.err();
        EXPECT_THAT(program.out(), HasSubstr("which is not compatible with your task database at"));
        auto engine = database::create_new_engine("sqlite:///" + database.string());
        std::string version;
        engine->transaction([&](sql::Transaction& t) {
            version = t.execute("SELECT version_num FROM migration_version").rows.at(0).get<std::string>(0);
        });
        EXPECT_EQ(version, "9999_future");
    }
}

TEST(Startup, ThePortsOfTheServerAndTheBrowser) {
    DrovanelSettings settings;
    settings.BACKEND_PORT = 5050;
    struct Case {
        std::string name;
        CommandLineOptions options;
        int frontend_port;
        int server_port;
        std::optional<std::string> browser_url;
    };
    const std::vector<Case> cases = {
        {"defaults", {}, 5174, 5050, "http://localhost:5050"},
        {"no static serving", {.serve_static = false}, 5174, 5050, "http://localhost:5174"},
        {"no static serving, frontend port set",
         {.serve_static = false},
         3000,
         5050,
         "http://localhost:3000"},
        {"port given", {.port = 6000}, 5174, 6000, "http://localhost:6000"},
        {"port 0 is the setting", {.port = 0}, 5174, 5050, "http://localhost:5050"},
        {"no browser", {.open_browser = false}, 5174, 5050, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto addresses = choose_addresses(row.options, settings, row.frontend_port);
        EXPECT_EQ(addresses.server_port, row.server_port);
        EXPECT_EQ(addresses.browser_url, row.browser_url);
    }

    std::vector<std::string> opened;
    const BrowserOpener saved = browser_opener();
    browser_opener() = [&](const std::string& url) { opened.push_back(url); };
    _start_browser("http://localhost:5050");
    EXPECT_EQ(opened, std::vector<std::string>{"http://localhost:5050"});
    test::LogCapture log;
    browser_opener() = [](const std::string&) { throw std::runtime_error("no opener here"); };
    EXPECT_NO_THROW(_start_browser("http://localhost:5050"));
    bool is_warned = false;
    for (const auto& record : log.records()) {
        is_warned = is_warned || (record.message.find("no opener here") != std::string::npos);
    }
    EXPECT_TRUE(is_warned);
    browser_opener() = saved;
}

TEST(Startup, TheDowngradeResetAsksAndKeepsABackupWithItsWriteAheadLog) {
    struct Case {
        std::string answer;
        bool is_reset;
    };
    const std::vector<Case> cases = {
        {"Y\n", true},      {"True\n", true}, {"\n\nyes\n", true}, {"n\n", false},
        {"reset\n", false}, {"no\n", false},  {"", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE("answer " + row.answer);
        test::TempDir folder;
        const auto database = folder.path() / "database.db";
        std::ofstream(database) << "committed pages";
        std::ofstream(database.string() + "-wal") << "committed log";
        std::ofstream(database.string() + "-shm") << "shared";
        std::istringstream in(row.answer);
        std::ostringstream out;
        EXPECT_EQ(_maybe_reset_db_to_resolve_downgrade("sqlite:///" + database.string(), in, out),
                  row.is_reset);
        EXPECT_THAT(out.str(),
                    HasSubstr("which is not compatible with your task database at " + database.string()));
        EXPECT_EQ(std::filesystem::exists(database), !row.is_reset);
        EXPECT_EQ(std::filesystem::exists(database.string() + "-wal"), !row.is_reset);
        EXPECT_EQ(std::filesystem::exists(database.string() + "-shm"), !row.is_reset);
        std::vector<std::filesystem::path> backups;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            if (entry.path().filename().string().starts_with("database.db.backup."))
                backups.push_back(entry.path());
        }
        if (!row.is_reset) {
            EXPECT_TRUE(backups.empty());
            continue;
        }
        ASSERT_EQ(backups.size(), 2u);
        std::sort(backups.begin(), backups.end());
        EXPECT_EQ(backups[1].string(), backups[0].string() + "-wal");
        std::stringstream kept;
        kept << std::ifstream(backups[0]).rdbuf();
        EXPECT_EQ(kept.str(), "committed pages");
        std::stringstream kept_log;
        kept_log << std::ifstream(backups[1]).rdbuf();
        EXPECT_EQ(kept_log.str(), "committed log");
    }

    std::istringstream in("yes\n");
    std::ostringstream out;
    EXPECT_FALSE(_maybe_reset_db_to_resolve_downgrade("postgresql://user@localhost/db", in, out));
    EXPECT_EQ(out.str(), "");
}

TEST(Startup, AFailedBackupDeletesNothing) {
    test::TempDir folder;
    const auto database = folder.path() / "database.db";
    std::ofstream(database) << "pages";
    std::ofstream(database.string() + "-wal") << "log";
    // The log cannot be read, so the backup cannot be whole.
    std::filesystem::permissions(database.string() + "-wal", std::filesystem::perms::none);
    if (::geteuid() == 0) {
        // Root reads anything: make the log a folder instead, which cannot be copied as a file.
        std::filesystem::remove(database.string() + "-wal");
        std::filesystem::create_directory(database.string() + "-wal");
    }
    std::istringstream in("y\n");
    std::ostringstream out;
    EXPECT_FALSE(_maybe_reset_db_to_resolve_downgrade("sqlite:///" + database.string(), in, out));
    EXPECT_TRUE(std::filesystem::exists(database));
    std::size_t backups = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        if (entry.path().filename().string().starts_with("database.db.backup.")) ++backups;
    }
    EXPECT_EQ(backups, 0u);
}

TEST(Startup, TheRemoteUrlEventCarriesTheOriginWithoutCredentialsOrNothing) {
    test::isolate_git_config();
    test::TempDir folder;
    const auto repo = folder.path() / "project";
    test::init_repo(repo);
    test::git(repo, {"remote", "add", "origin", "https://ada:hunter2@git.example/owner/repo.git"});
    test::RecordingPosthog posthog;
    _emit_upstream_url_event(repo);
    _emit_upstream_url_event(folder.path() / "missing");
    // An empty payload is the analytics layer's to drop; none may carry a URL for the missing folder.
    const auto events = posthog.events_named("startup_remote_url");
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].properties["payload"]["upstream_url"], "https://git.example/owner/repo.git");
    EXPECT_EQ(events[0].properties.dump().find("hunter2"), std::string::npos);
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_FALSE(events[i].properties["payload"].contains("upstream_url") &&
                     !events[i].properties["payload"]["upstream_url"].is_null());
    }
}

TEST(Startup, TheRemoteUrlEventGoesOnlyWhenAProjectIsGiven) {
    test::isolate_git_config();
    test::TempDir folder;
    const auto repo = folder.path() / "project";
    test::init_repo(repo);
    test::git(repo, {"remote", "add", "origin", "https://git.example/owner/repo.git"});
    test::RecordingPosthog posthog;
    analytics::TelemetryInfo identified;
    identified.user_config.user_id = "user-1";
    identified.user_config.user_email = "ada@example.com";
    emit_known_user_startup_events({}, identified);
    const auto events = posthog.events();
    ASSERT_EQ(events.size(), 2u);
    // Both configuration events carry the identification's telemetry data.
    for (const auto& event : events) {
        EXPECT_EQ(event.properties["payload"]["user_id"], "user-1") << event.event;
        EXPECT_EQ(event.properties["payload"]["user_email"], "ada@example.com") << event.event;
    }
    EXPECT_TRUE(posthog.events_named("startup_remote_url").empty());
    emit_known_user_startup_events({.project = repo}, identified);
    ASSERT_EQ(posthog.events_named("startup_remote_url").size(), 1u);
}

}  // namespace
}  // namespace drovanel::cli
