#include "services/config_service/local_config_service.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "config/gitlab/gitlab_environment.hpp"
#include "config/gitlab/gitlab_management.hpp"
#include "config/settings.hpp"
#include "config/user_config_file.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/utils/files.hpp"
#include "interfaces/agents/claude_code_layout.hpp"
#include "services/config_service/dotenv.hpp"

namespace drovanel {
namespace local_config_detail {

// The file's text; none when it does not exist. Other read failures throw.
std::optional<std::string> read_text_if_exists(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return std::nullopt;
        const std::error_code code(error, std::generic_category());
        throw FileSystemError(fmt::format("Could not read {}: {}", path.string(), code.message()), code,
                              path);
    }
    std::ostringstream text;
    text << stream.rdbuf();
    if (stream.bad()) {
        const std::error_code code(EIO, std::generic_category());
        throw FileSystemError(fmt::format("Could not read {}", path.string()), code, path);
    }
    return text.str();
}

// A JSON object from the file; none when it is missing, unreadable or holds something else.
std::optional<json::Json> read_json_object(const std::filesystem::path& path) {
    try {
        const auto text = read_text_if_exists(path);
        if (!text) return std::nullopt;
        json::Json value = json::parse_text(*text, "settings");
        if (value.is_object()) return value;
    } catch (const ValidationError&) {
    } catch (const FileSystemError&) {
    }
    return std::nullopt;
}

// The same text for "/a/b", "/a/b/" and "/a/./b": watchers are found by it.
std::string workspace_key(const std::filesystem::path& workspace) {
    std::string text = workspace.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool is_subscription(const AnthropicCredentials& credentials) {
    return std::holds_alternative<ClaudeOauthCredentials>(credentials);
}

}  // namespace local_config_detail

LocalConfigService::LocalConfigService(std::shared_ptr<ConcurrencyGroup> concurrency_group,
                                       LocalConfigServiceOptions options)
    : ConfigService(std::move(concurrency_group)),
      now_(std::move(options.now)),
      token_refresh_wake_interval_(options.token_refresh_wake_interval),
      oauth_sign_in_(options.oauth_sign_in) {
    secret_file_path_ = options.secret_file_path ? *options.secret_file_path : get_drovanel_folder() / ".env";
    credentials_file_path_ = options.credentials_file_path ? *options.credentials_file_path
                                                           : get_drovanel_folder() / "credentials.json";
    user_config_path_ = options.user_config_path ? *options.user_config_path : get_config_path();
    std::filesystem::path home = ".";
    if (options.home_folder) {
        home = *options.home_folder;
    } else if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') {
        home = value;
    } else if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
        home = user->pw_dir;
    }
    claude_folder_ = home / CLAUDE_DIRECTORY;
    endpoints_ = options.endpoints ? *options.endpoints
                                   : AnthropicOauthEndpoints::from_source(SettingsSource::of_process());
    if (oauth_sign_in_ == nullptr) oauth_sign_in_ = &AnthropicOauthSignIn::process_instance();
}

LocalConfigService::~LocalConfigService() {
    try {
        stop();
    } catch (...) {
        log_exception(std::current_exception(), "Stopping the configuration service failed");
    }
}

void LocalConfigService::start() {
    std::filesystem::create_directories(secret_file_path_.parent_path());

    std::optional<AnthropicCredentials> stored;
    if (const auto text = local_config_detail::read_text_if_exists(credentials_file_path_)) {
        try {
            stored = model_load_json<Credentials>(*text).anthropic;
        } catch (const ValidationError&) {
            // The validation text could quote a secret.
            log::info("Ignoring {}, which holds no valid credentials", credentials_file_path_.string());
        }
    }
    if (stored) {
        set_anthropic_credentials(*stored);
    } else if (const auto key = get_user_config_instance().anthropic_api_key) {
        set_anthropic_credentials(AnthropicApiKey{.anthropic_api_key = *key, .generated_from_oauth = false});
    }

    try {
        std::filesystem::create_directories(claude_folder_);
        load_global_settings();
        load_subagents();
        auto observer =
            FileObserver::start(concurrency_group(), claude_folder_,
                                [this](const FileChange& change) { on_claude_file_changed(change); },
                                {.is_recursive = true, .thread_name = "claude_settings_watcher"});
        std::lock_guard lock(observers_mutex_);
        claude_observer_ = std::move(observer);
    } catch (const std::filesystem::filesystem_error& e) {
        log::error("Failed to create or watch ~/.claude directory: {}", e.what());
    } catch (const FileSystemError& e) {
        log::error("Failed to create or watch ~/.claude directory: {}", e.what());
    } catch (const std::exception& e) {
        log::error("Unexpected error setting up ~/.claude watcher: {}", e.what());
    }
}

void LocalConfigService::stop() {
    // A pending sign-in would store into a stopped service; its server thread belongs to our group.
    oauth_sign_in_->cancel_for(*this);
    {
        std::lock_guard lock(change_mutex_);
        stop_token_refresh_thread();
    }
    std::unique_ptr<FileObserver> claude_observer;
    std::map<std::string, std::unique_ptr<FileObserver>> project_observers;
    {
        std::lock_guard lock(observers_mutex_);
        claude_observer = std::move(claude_observer_);
        project_observers.swap(project_observers_);
    }
    if (claude_observer) claude_observer->stop();
    for (auto& [workspace, observer] : project_observers) observer->stop();
}

// ---------------------------------------------------------------------------------------------
// Credentials

LocalConfigService::CredentialsPtr LocalConfigService::current_credentials() const {
    std::lock_guard lock(credentials_mutex_);
    return anthropic_credentials_;
}

std::optional<AnthropicCredentials> LocalConfigService::get_anthropic_credentials() const {
    const CredentialsPtr credentials = current_credentials();
    if (!credentials) return std::nullopt;
    return *credentials;
}

void LocalConfigService::store_credentials(CredentialsPtr next) {
    std::lock_guard lock(store_mutex_);
    // The file first: when it cannot be written, nothing has changed.
    if (next) {
        populate_anthropic_credentials_file(credentials_file_path_, *next);
    } else {
        std::error_code error;
        std::filesystem::remove(credentials_file_path_, error);
        if (error) {
            throw FileSystemError(
                fmt::format("Could not delete {}: {}", credentials_file_path_.string(), error.message()),
                error, credentials_file_path_);
        }
    }
    std::lock_guard credentials_lock(credentials_mutex_);
    anthropic_credentials_ = std::move(next);
}

void LocalConfigService::set_anthropic_credentials(const AnthropicCredentials& anthropic_credentials) {
    const bool is_subscription = local_config_detail::is_subscription(anthropic_credentials);
    {
        std::lock_guard lock(change_mutex_);
        store_credentials(std::make_shared<const AnthropicCredentials>(anthropic_credentials));
        // Subscription replacing subscription keeps the thread: it reads the current ones at every wake.
        if (!is_subscription) stop_token_refresh_thread();
        if (is_subscription && token_refresh_thread_ == nullptr) start_token_refresh_thread();
    }
    if (is_subscription) notify_global_watchers();
}

void LocalConfigService::remove_anthropic_credentials() {
    std::lock_guard lock(change_mutex_);
    stop_token_refresh_thread();
    store_credentials(nullptr);
}

bool LocalConfigService::has_token_refresh_thread() const {
    std::lock_guard lock(change_mutex_);
    return token_refresh_thread_ != nullptr;
}

void LocalConfigService::start_token_refresh_thread() {
    auto stop_event = ShutdownEvent::from_parent(concurrency_group().shutdown_event());
    token_refresh_stop_event_ = stop_event;
    token_refresh_thread_ = concurrency_group().start_new_thread(
        [this, stop_event] { token_refresh_loop(stop_event); }, {.name = "claude_oauth_token_refresh"});
}

void LocalConfigService::stop_token_refresh_thread() {
    if (token_refresh_thread_ == nullptr) return;
    token_refresh_stop_event_->set();
    try {
        token_refresh_thread_->join();
    } catch (...) {
        log_exception(std::current_exception(), "Claude OAuth token refresh thread failed");
    }
    token_refresh_thread_.reset();
    token_refresh_stop_event_.reset();
}

void LocalConfigService::token_refresh_loop(const std::shared_ptr<ShutdownEvent>& stop_event) {
    bool is_first_pass = true;
    while (!concurrency_group().is_shutting_down()) {
        if (!is_first_pass && stop_event->wait(token_refresh_wake_interval_)) break;
        if (stop_event->is_set()) break;
        is_first_pass = false;
        log::debug("Claude OAuth token refresh thread has woken up");
        token_refresh_pass(stop_event);
    }
}

void LocalConfigService::token_refresh_pass(const std::shared_ptr<ShutdownEvent>& stop_event) {
    const CredentialsPtr credentials = current_credentials();
    if (!credentials || !local_config_detail::is_subscription(*credentials)) return;
    const auto& oauth = std::get<ClaudeOauthCredentials>(*credentials);
    const std::chrono::system_clock::time_point expires_at{
        std::chrono::milliseconds(oauth.expires_at_unix_ms)};
    if (now_() < expires_at - std::chrono::seconds(REFRESH_TOKEN_EXPIRY_BUFFER_SECONDS)) return;

    log::info("Refreshing Claude OAuth tokens");
    try {
        const TokenResponse reply = request_oauth_tokens(endpoints_.token_url(),
                                                         {{"grant_type", "refresh_token"},
                                                          {"refresh_token", oauth.refresh_token.unwrap()},
                                                          {"client_id", std::string(CLAUDE_CODE_CLIENT_ID)}},
                                                         [stop_event] { return stop_event->is_set(); });
        auto next = std::make_shared<const AnthropicCredentials>(
            credentials_from_token_response(reply, oauth.subscription_type, now_()));
        {
            std::lock_guard lock(store_mutex_);
            // Credentials set or removed meanwhile win over tokens refreshed from the old ones.
            if (stop_event->is_set() || current_credentials() != credentials) return;
            populate_anthropic_credentials_file(credentials_file_path_, *next);
            std::lock_guard credentials_lock(credentials_mutex_);
            anthropic_credentials_ = std::move(next);
        }
        notify_global_watchers();
    } catch (const std::exception& e) {
        if (stop_event->is_set()) return;
        log_exception(e, "Error refreshing Claude OAuth credentials");
        log::info("Ignoring the error; we'll try again later");
    }
}

// ---------------------------------------------------------------------------------------------
// Secrets and the user configuration

std::map<std::string, Secret> LocalConfigService::get_user_secrets(
    const std::optional<std::vector<std::string>>& secret_names) const {
    std::map<std::string, std::string> values;
    std::optional<std::string> text;
    {
        std::lock_guard lock(secrets_mutex_);
        text = local_config_detail::read_text_if_exists(secret_file_path_);
    }
    if (text) {
        for (auto& [name, value] : parse_dotenv(*text)) values[name] = std::move(value);
    }
    if (auto token = get_gitlab_environment_value(GITLAB_TOKEN_NAME)) {
        values[std::string(GITLAB_TOKEN_NAME)] = std::move(*token);
    }
    std::map<std::string, Secret> secrets;
    for (auto& [name, value] : values) {
        const bool is_wanted = !secret_names || std::find(secret_names->begin(), secret_names->end(), name) !=
                                                    secret_names->end();
        if (is_wanted) secrets.emplace(name, Secret(std::move(value)));
    }
    return secrets;
}

void LocalConfigService::set_user_secrets(
    const std::map<std::string, std::variant<std::string, Secret>>& secrets) {
    log::debug("Saving {} secrets to {}", secrets.size(), secret_file_path_.string());
    DotenvPairs pairs;
    for (const auto& [name, value] : secrets) {
        pairs.emplace_back(name, std::holds_alternative<Secret>(value) ? std::get<Secret>(value).unwrap()
                                                                       : std::get<std::string>(value));
    }
    std::filesystem::create_directories(secret_file_path_.parent_path());
    std::lock_guard lock(secrets_mutex_);
    const std::string text = local_config_detail::read_text_if_exists(secret_file_path_).value_or("");
    config_detail::write_private_file_atomically(secret_file_path_, set_dotenv_values(text, pairs));
}

UserConfig LocalConfigService::get_user_config() const {
    return get_user_config_instance();
}

void LocalConfigService::set_user_config(const UserConfig& config) {
    save_config(config, user_config_path_);
    set_user_config_instance(config);
}

// ---------------------------------------------------------------------------------------------
// Claude settings, subagents and their watchers

GlobalAnthropicConfiguration LocalConfigService::get_global_anthropic_configuration() const {
    const CredentialsPtr credentials = current_credentials();
    std::lock_guard lock(settings_mutex_);
    return GlobalAnthropicConfiguration{
        .anthropic_credentials =
            credentials ? std::optional<AnthropicCredentials>(*credentials) : std::nullopt,
        .claude_config = ClaudeGlobalConfiguration{.settings = global_settings_, .subagents = subagents_},
    };
}

void LocalConfigService::register_global_anthropic_configuration_watcher(
    GlobalAnthropicConfigurationWatcher callback) {
    std::lock_guard lock(watchers_mutex_);
    global_watchers_.push_back(std::move(callback));
}

void LocalConfigService::register_project_configuration_watcher(const ProjectID& project_id,
                                                                const std::filesystem::path& workspace_path,
                                                                ProjectConfigurationWatcher callback) {
    const std::string key = local_config_detail::workspace_key(workspace_path);
    {
        std::lock_guard lock(settings_mutex_);
        project_watchers_.insert_or_assign(key, std::make_pair(project_id, std::move(callback)));
    }
    bool has_observer = false;
    {
        std::lock_guard lock(observers_mutex_);
        has_observer = project_observers_.contains(key);
    }
    if (!has_observer) {
        const std::filesystem::path folder = std::filesystem::path(key) / CLAUDE_DIRECTORY;
        try {
            std::filesystem::create_directories(folder);
            load_local_settings(key);
            auto observer =
                FileObserver::start(concurrency_group(), folder,
                                    [this](const FileChange& change) { on_claude_file_changed(change); },
                                    {.is_recursive = false, .thread_name = "claude_workspace_watcher"});
            std::unique_lock lock(observers_mutex_);
            if (!project_observers_.contains(key)) {
                project_observers_.emplace(key, std::move(observer));
            } else {
                lock.unlock();
                observer->stop();
            }
        } catch (const std::filesystem::filesystem_error& e) {
            log::error("Failed to create or watch .claude directory at {}: {}", folder.string(), e.what());
        } catch (const FileSystemError& e) {
            log::error("Failed to create or watch .claude directory at {}: {}", folder.string(), e.what());
        } catch (const std::exception& e) {
            log::error("Unexpected error setting up watcher for {}: {}", folder.string(), e.what());
        }
    }
    notify_project_watcher(key);
}

void LocalConfigService::load_global_settings() {
    auto settings = local_config_detail::read_json_object(claude_folder_ / CLAUDE_GLOBAL_SETTINGS_FILENAME);
    std::lock_guard lock(settings_mutex_);
    global_settings_ = std::move(settings);
}

void LocalConfigService::load_local_settings(const std::string& workspace) {
    auto settings = local_config_detail::read_json_object(std::filesystem::path(workspace) /
                                                          CLAUDE_DIRECTORY / CLAUDE_LOCAL_SETTINGS_FILENAME);
    std::lock_guard lock(settings_mutex_);
    local_settings_[workspace] = std::move(settings);
}

void LocalConfigService::load_subagents() {
    const std::filesystem::path folder = claude_folder_ / SUBAGENTS_DIRECTORY;
    std::optional<std::map<std::string, std::string>> subagents;
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) {
        subagents.emplace();
        std::filesystem::recursive_directory_iterator entries(
            folder, std::filesystem::directory_options::skip_permission_denied, error);
        for (; !error && entries != std::filesystem::recursive_directory_iterator();
             entries.increment(error)) {
            const auto& entry = *entries;
            if (!entry.is_regular_file(error) || entry.path().extension() != ".md") continue;
            try {
                if (auto text = local_config_detail::read_text_if_exists(entry.path())) {
                    (*subagents)[entry.path().filename().string()] = std::move(*text);
                }
            } catch (const FileSystemError& e) {
                log::warning("Skipping subagent {}: {}", entry.path().string(), e.what());
            }
        }
    }
    std::lock_guard lock(settings_mutex_);
    subagents_ = std::move(subagents);
}

void LocalConfigService::on_claude_file_changed(const FileChange& change) {
    const std::string name = change.path.filename().string();
    if (name == CLAUDE_GLOBAL_SETTINGS_FILENAME) {
        load_global_settings();
        notify_global_watchers();
    } else if (name == CLAUDE_LOCAL_SETTINGS_FILENAME) {
        const std::string workspace =
            local_config_detail::workspace_key(change.path.parent_path().parent_path());
        load_local_settings(workspace);
        notify_project_watcher(workspace);
        notify_global_watchers();
    } else if (change.path.extension() == ".md") {
        // Subagents may sit in sub-folders of the agents folder.
        const auto relative = change.path.lexically_relative(claude_folder_ / SUBAGENTS_DIRECTORY);
        if (relative.empty() || *relative.begin() == "..") return;
        load_subagents();
        notify_global_watchers();
    }
}

void LocalConfigService::notify_global_watchers() {
    const GlobalAnthropicConfiguration configuration = get_global_anthropic_configuration();
    std::vector<GlobalAnthropicConfigurationWatcher> watchers;
    {
        std::lock_guard lock(watchers_mutex_);
        watchers = global_watchers_;
    }
    for (const auto& watcher : watchers) {
        try {
            watcher(configuration);
        } catch (const std::exception& e) {
            log::error("Error in user config watcher callback: {}", e.what());
        }
    }
}

void LocalConfigService::notify_project_watcher(const std::string& workspace) {
    std::optional<std::pair<ProjectID, ProjectConfigurationWatcher>> watcher;
    std::optional<json::Json> settings;
    {
        std::lock_guard lock(settings_mutex_);
        const auto found = project_watchers_.find(workspace);
        if (found == project_watchers_.end()) return;
        watcher = found->second;
        const auto loaded = local_settings_.find(workspace);
        settings = loaded == local_settings_.end() ? std::optional<json::Json>(json::Json::object())
                                                   : loaded->second;
    }
    try {
        watcher->second(ProjectConfiguration{.claude_workspace_settings = std::move(settings)});
    } catch (const std::exception& e) {
        log::error("Error in project workspace watcher callback for project {}: {}", watcher->first.str(),
                   e.what());
    }
}

}  // namespace drovanel
