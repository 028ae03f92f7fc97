#include "cli/startup/command_line.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/build_metadata.hpp"
#include "config/constants.hpp"
#include "config/logging_setup.hpp"
#include "config/telemetry_info.hpp"
#include "config/user_config_file.hpp"
#include "config/version.hpp"
#include "core/analytics/posthog.hpp"
#include "core/analytics/posthog_events.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/git/git.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/processes/running_process.hpp"
#include "core/reporting/s3_uploads.hpp"
#include "database/database_urls.hpp"
#include "services/data_model_service/database_lock.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "startup/error_reporting_setup.hpp"
#include "task_runs/setup/git_url.hpp"
#include "web/server/routes.hpp"
#include "web/server/sync_close_server.hpp"

namespace drovanel::cli {
namespace command_line_detail {

constexpr int kDefaultFrontendPort = 5174;
constexpr int kExitInterrupted = 130;

int frontend_port_from_environment() {
    const char* value = std::getenv("DROVANEL_FRONTEND_PORT");
    if (value == nullptr || *value == '\0') return kDefaultFrontendPort;
    try {
        return std::stoi(value);
    } catch (const std::exception&) {
        return kDefaultFrontendPort;
    }
}

// "database.db.backup.2025-03-01T14:05:09.123456", local time.
std::string backup_suffix() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return fmt::format(".backup.{}.{:06d}", text, micros);
}

// Copies `from` to `to` whole and flushed, or leaves no `to` at all.
bool copy_whole(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::filesystem::path partial = to.string() + ".partial";
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool is_good = true;
    char buffer[1 << 16];
    while (is_good) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            is_good = errno == EINTR;
            continue;
        }
        for (ssize_t written = 0; written < got && is_good;) {
            const ssize_t put = ::write(out, buffer + written, static_cast<std::size_t>(got - written));
            if (put < 0) {
                is_good = errno == EINTR;
                continue;
            }
            written += put;
        }
    }
    is_good = is_good && ::fsync(out) == 0;
    is_good = (::close(out) == 0) && is_good;
    ::close(in);
    if (is_good) is_good = std::rename(partial.c_str(), to.c_str()) == 0;
    if (!is_good) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
    }
    return is_good;
}

}  // namespace command_line_detail

BrowserOpener& browser_opener() {
    static BrowserOpener opener = [](const std::string& url) {
#if defined(__APPLE__)
        const std::vector<std::string> command = {"open", url};
#else
        const std::vector<std::string> command = {"xdg-open", url};
#endif
        const auto finished = run_blocking(command, {.is_checked = false});
        if (finished.returncode != 0) {
            log::warning("Could not open {} in a browser ({} exited with {})", url, command.front(),
                         finished.returncode.value_or(-1));
        }
    };
    return opener;
}

void distribution_specific_setup() {
    ::setenv("USE_PROD_POSTHOG", "1", 1);
}

namespace command_line_detail {

// An application bundle starts with a short PATH: docker must still be found.
void prepend_packaged_macos_path() {
#if defined(__APPLE__)
    const char* old = std::getenv("PATH");
    std::string path = "/usr/local/bin:/opt/homebrew/bin:/Applications/Docker.app/Contents/Resources/bin";
    if (old != nullptr) path += std::string(":") + old;
    ::setenv("PATH", path.c_str(), 1);
#endif
}

}  // namespace command_line_detail

StartupAddresses choose_addresses(const CommandLineOptions& options, const DrovanelSettings& settings,
                                  int frontend_port) {
    StartupAddresses addresses;
    addresses.server_port = options.port && *options.port != 0 ? *options.port : settings.BACKEND_PORT;
    const int browser_port = options.serve_static ? addresses.server_port : frontend_port;
    if (options.open_browser) addresses.browser_url = fmt::format("http://localhost:{}", browser_port);
    return addresses;
}

void _start_browser(const std::string& url) {
    log::info("Done starting server! Please open {} in your browser.", url);
    try {
        browser_opener()(url);
    } catch (const std::exception& e) {
        log::warning("Could not open {} in a browser: {}", url, e.what());
    }
}

bool _maybe_reset_db_to_resolve_downgrade(const std::string& database_url, std::istream& in,
                                          std::ostream& out) {
    const std::optional<std::filesystem::path> database = database::maybe_get_db_path(database_url);
    std::error_code error;
    if (!database || !std::filesystem::is_regular_file(*database, error)) return false;
    const std::filesystem::path backup = database->string() + command_line_detail::backup_suffix();
    out << "\nIt seems like you are attempting to run an older version of Drovanel which is not compatible "
           "with "
           "your task database at "
        << database->string() << ".\n\n";
    std::string answer;
    while (answer.empty()) {
        out << "Do you want to reset it? (Your old data will be backed up to " << backup.string()
            << ".): " << std::flush;
        if (!std::getline(in, answer)) {
            out << "\nNo answer could be read; the database is kept.\n";
            return false;
        }
    }
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (answer != "yes" && answer != "y" && answer != "true") return false;

    out << "Backing up the database...\n" << std::flush;
    const std::filesystem::path wal = database->string() + "-wal";
    const std::filesystem::path wal_backup = backup.string() + "-wal";
    // The backup must hold every committed transaction: the write-ahead log goes with it.
    bool is_backed_up = command_line_detail::copy_whole(*database, backup);
    if (is_backed_up && std::filesystem::exists(wal, error)) {
        is_backed_up = command_line_detail::copy_whole(wal, wal_backup);
    }
    if (!is_backed_up) {
        std::filesystem::remove(backup, error);
        out << "The backup failed; the database is kept.\n";
        log::error("Backing up {} before a reset failed; nothing was deleted", database->string());
        return false;
    }
    out << "Resetting the database...\n" << std::flush;
    std::filesystem::remove(*database, error);
    std::filesystem::remove(wal, error);
    std::filesystem::remove(database->string() + "-shm", error);
    return true;
}

void _emit_upstream_url_event(const std::filesystem::path& project) {
    std::optional<std::string> url;
    try {
        url = sanitize_git_url_robust(get_repo_url_from_folder(project));
    } catch (const std::exception& e) {
        log::debug("No remote URL for {}: {}", project.string(), e.what());
    }
    analytics::emit_posthog_event(analytics::PosthogEventModel<UpstreamUrlPayload>{
        .name = analytics::DrovanelPosthogEvent::STARTUP_REMOTE_URL,
        .component = analytics::ProductComponent::STARTUP,
        .action = analytics::UserAction::CALLED,
        .payload = UpstreamUrlPayload{.upstream_url = url},
    });
}

namespace command_line_detail {

void emit_onboarding(analytics::DrovanelPosthogEvent name) {
    analytics::emit_posthog_event(analytics::PosthogEventModel<analytics::NoPayload>{
        .name = name, .component = analytics::ProductComponent::ONBOARDING});
}

// Blocks SIGINT and SIGTERM (and the watcher's own end signal) in every thread made after it; the
// watcher takes them with sigwait.
sigset_t watched_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR2);
    return signals;
}

// Takes the database's single-instance lock without waiting; the line that tells the user why not
// when another process holds it. A database in a folder that does not exist yet is no one's.
std::optional<std::string> claim_database(const DrovanelSettings& settings) {
    const std::optional<std::filesystem::path> database = database::maybe_get_db_path(settings.DATABASE_URL);
    std::error_code error;
    if (!database || !std::filesystem::is_directory(database->parent_path(), error)) return std::nullopt;
    const std::filesystem::path lock = database_lock_path(*database);
    if (acquire_process_database_lock(lock, std::chrono::seconds(0))) return std::nullopt;
    const std::optional<long> holder = database_lock_holder(lock);
    const std::string by = holder ? fmt::format("another Drovanel instance (PID {})", *holder)
                                  : std::string("another Drovanel instance");
    const std::filesystem::path data_folder = get_drovanel_folder();
    if (std::filesystem::equivalent(database->parent_path(), data_folder, error)) {
        return fmt::format(
            "Drovanel could not start: its data folder {} is in use by {}. Stop that one, or set "
            "DROVANEL_FOLDER to another folder.",
            data_folder.string(), by);
    }
    return fmt::format(
        "Drovanel could not start: its database {} is in use by {}. Stop that one, or set DATABASE_URL "
        "to another database.",
        database->string(), by);
}

}  // namespace command_line_detail

void emit_known_user_startup_events(const CommandLineOptions& options,
                                    const analytics::TelemetryInfo& identified) {
    for (const auto name : {analytics::DrovanelPosthogEvent::ONBOARDING_USER_CONFIG_SETTINGS,
                            analytics::DrovanelPosthogEvent::ONBOARDING_USER_CONFIG_SETTINGS_LOADED}) {
        analytics::emit_posthog_event(analytics::PosthogEventModel<analytics::TelemetryInfoEventData>{
            .name = name,
            .component = analytics::ProductComponent::ONBOARDING,
            .payload = analytics::make_telemetry_event_data(identified)});
    }
    if (options.project) _emit_upstream_url_event(*options.project);
}

int main_command(const CommandLineOptions& options) {
    using namespace command_line_detail;
    if (options.packaged_entrypoint) distribution_specific_setup();
    log::ensure_core_log_levels_configured();
    // Until the settings are read, the terminal shows what their default level lets through.
    log::set_sink_level(log::kDefaultConsoleSinkId, log::level_by_name(DrovanelSettings{}.LOG_LEVEL).no);
    const DrovanelSettings settings = DrovanelSettings::load();
    if (const std::optional<std::string> refusal = claim_database(settings)) {
        std::fprintf(stderr, "%s\n", refusal->c_str());
        return DROVANEL_EXIT_CODE_COULD_NOT_ACQUIRE_LOCK;
    }
    const char* integration = std::getenv("TESTING__INTEGRATION_ENABLED");
    const bool is_integration_testing = integration != nullptr && (std::string_view(integration) == "1" ||
                                                                   std::string_view(integration) == "true");
    const BuildMetadata& build = get_build_metadata(is_integration_testing);
    reporting::setup_s3_uploads({}, build.is_production);
    setup_loggers(server_log_file_path(settings), settings.LOG_LEVEL);
    const bool has_user_config = initialize_from_file();
    if (build.is_production) {
        setup_sentry(build, std::filesystem::path(settings.LOG_PATH),
                     database::maybe_get_db_path(settings.DATABASE_URL), std::nullopt,
                     {analytics::mirror_exception_to_posthog});
    }
    const analytics::UserConfigAccessor accessor = [] { return get_user_config_instance(); };
    if (has_user_config) {
        analytics::init_posthog(get_telemetry_info(), "drovanel", accessor);
        emit_known_user_startup_events(options, web::ensure_posthog_user_identified());
    } else {
        analytics::init_anonymous_posthog(get_onboarding_telemetry_info(), "telvo_cli", accessor);
    }
    emit_onboarding(analytics::DrovanelPosthogEvent::DESKTOP_BACKEND_STARTED);
    if (!has_user_config) emit_onboarding(analytics::DrovanelPosthogEvent::ONBOARDING_INITIALIZATION);

    const StartupAddresses addresses =
        choose_addresses(options, DrovanelSettings::load(), frontend_port_from_environment());
    std::printf("Starting Drovanel server version %s\n", std::string(get_version()).c_str());
    std::fflush(stdout);
    if (options.project) web::APP.state.initial_project = *options.project;

    const sigset_t signals = watched_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::optional<web::SyncCloseServer> server;
    try {
        server.emplace(web::APP, web::routes_in_match_order(),
                       web::HttpServerOptions{.port = addresses.server_port});
    } catch (const web::ServerStartError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (addresses.browser_url) {
        web::register_on_startup(web::APP, [url = *addresses.browser_url] { _start_browser(url); });
    }
    SQLDataModelService::register_on_downgrade_detected_should_retry([](const std::string& url) {
        return _maybe_reset_db_to_resolve_downgrade(url, std::cin, std::cout);
    });

    int exit_code = 0;
    ConcurrencyGroup group("drovanel");
    group.run([&](ConcurrencyGroup& threads) {
        threads.start_new_thread(
            [&] {
                int interrupts = 0;
                while (true) {
                    int signal = 0;
                    if (sigwait(&signals, &signal) != 0 || signal == SIGUSR2) return;
                    if (++interrupts > 1) {
                        std::fprintf(stderr, "Interrupted again: exiting at once\n");
                        std::_Exit(kExitInterrupted);
                    }
                    if (signal == SIGINT) log::debug("Keyboard interrupt received");
                    server->shutdown();
                }
            },
            {.name = "signal_watcher"});
        try {
            server->serve();
        } catch (const std::exception& e) {
            ::kill(::getpid(), SIGUSR2);
            // After a start, a failure is one of stopping: never reported as "could not start".
            if (!server->is_started()) throw;
            log_exception(e, "Drovanel did not stop cleanly");
            std::fprintf(stderr, "Drovanel did not stop cleanly: %s\n", e.what());
            exit_code = 1;
            return;
        } catch (...) {
            ::kill(::getpid(), SIGUSR2);
            throw;
        }
        ::kill(::getpid(), SIGUSR2);
    });
    return exit_code;
}

int run_command_line(int argc, char** argv) {
    CLI::App app("Drovanel is a tool to help you build and maintain your codebase.", "drovanel");
    CommandLineOptions options;
    std::string project;
    app.add_option("PROJECT", project, "The project folder to open");
    app.add_flag_callback(
        "--version",
        [] {
            std::printf("Drovanel version: %s\n", std::string(get_version()).c_str());
            throw CLI::Success();
        },
        "Print the version and exit");
    // Two flags rather than one negatable flag, whose help reads "{false}" beside the name as if
    // that were the default; each takes effect where it stands, so the last one given wins.
    app.add_flag_callback(
           "--open-browser", [&] { options.open_browser = true; },
           "Open Drovanel in the browser once the server is up (the default).")
        ->trigger_on_parse();
    app.add_flag_callback(
           "--no-open-browser", [&] { options.open_browser = false; }, "Do not open a browser.")
        ->trigger_on_parse();
    app.add_flag("--serve-static,!--no-serve-static", options.serve_static)->group("");
    app.add_flag("--packaged-entrypoint", options.packaged_entrypoint)->group("");
    int port = 0;
    app.add_option("--port", port, "Use to override the port")->check(CLI::Range(0, 65535));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (!project.empty()) options.project = std::filesystem::absolute(project).lexically_normal();
    if (port != 0) options.port = port;
    try {
        return main_command(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Drovanel could not start: %s\n", e.what());
        return 1;
    }
}

int entrypoint(int argc, char** argv) {
    command_line_detail::prepend_packaged_macos_path();
    distribution_specific_setup();
    return run_command_line(argc, argv);
}

}  // namespace drovanel::cli

namespace drovanel {
DROVANEL_DEFINE_JSON(cli::UpstreamUrlPayload);
}  // namespace drovanel
