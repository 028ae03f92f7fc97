#pragma once

// Server settings: read from the environment once per load and fixed afterwards. A field is read
// from the variable of its own name (any case); the nested group TESTING from `TESTING__<FIELD>`
// or from `TESTING` holding a JSON object; the two ports from DROVANEL_API_PORT and
// DROVANEL_FRONTEND_PORT only. A bad value fails the load with an error naming the variable.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings_source.hpp"
#include "core/models/model.hpp"
#include "core/secrets/secret.hpp"

namespace drovanel {

inline constexpr int DEFAULT_BACKEND_PORT = 5050;
inline constexpr int DEFAULT_FRONTEND_PORT = 5174;

// The settings' fields are named as the variables they are read from (`TESTING__SNAPSHOT_PATH`).
// NOLINTBEGIN(readability-identifier-naming)
struct TestingConfig {
    static constexpr auto model_kind = ModelKind::FROZEN;
    bool INTEGRATION_ENABLED = false;
    std::optional<std::string> SNAPSHOT_PATH;
    std::optional<std::string> CONTAINER_PREFIX;
    bool operator==(const TestingConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(TestingConfig, (), (INTEGRATION_ENABLED, SNAPSHOT_PATH, CONTAINER_PREFIX))

struct DrovanelSettings {
    static constexpr auto model_kind = ModelKind::FROZEN;

    std::string DOMAIN = "localhost";
    std::string PROTOCOL = "http";
    std::string TELVO_GATEWAY_BASE_URL = "https://gateway.drovanel.dev/api/v1/";
    Secret GITLAB_DEFAULT_TOKEN;
    int BACKEND_PORT = DEFAULT_BACKEND_PORT;
    int FRONTEND_PORT = DEFAULT_FRONTEND_PORT;
    std::string MODAL_APP_NAME = "drovanel-dev";
    std::string DATABASE_URL;  // default: the database file in the data folder
    // The terminal's; the server log takes every level.
    std::string LOG_LEVEL = "INFO";
    bool ALLOW_ANONYMOUS_USERS = true;
    std::string TASK_SYNC_DIR;  // default: "task_sync" in the temporary folder
    std::optional<std::string> SERVE_STATIC_FILES_DIR;
    TestingConfig TESTING;
    std::string LOG_PATH;  // default: "logs" in the data folder
    bool DEV_MODE = false;
    std::string AUTHENTIK_BASE_URL = "https://auth.drovanel.dev/";
    std::string AUTHENTIK_APPLICATION_NAME = "drovanel-local";
    std::string AUTHENTIK_CLIENT_ID = "dRoVaNeLlOcAlClIeNt0000000000000000000001";
    std::optional<std::string> JWT_PUBLIC_KEY_PATH;
    std::string ENABLED_FRONTEND_ARTIFACT_VIEWS;
    bool IS_FORKING_ENABLED = false;
    bool IS_CHECKS_ENABLED = true;
    bool IS_TELVO_VERIFY_CHECK_ENABLED = true;
    bool DOCKER_PROVIDER_ENABLED = true;
    bool MODAL_PROVIDER_ENABLED = false;
    bool LOCAL_PROVIDER_ENABLED = false;
    bool IS_SNAPSHOTTING_ENABLED = true;
    std::optional<Secret> SESSION_TOKEN;
    // Where the control-plane and default development-container image tarballs are published.
    std::string IMAGE_CDN_BASE_URL = "https://downloads.drovanel.dev/images/";
    // Replaces the packaged default development-container image (tests use a locally made one).
    std::optional<std::string> DEFAULT_DEVCONTAINER_IMAGE;
    // The desktop shell's folder of chat attachments: deleting a task deletes its attachments that
    // lie inside it. Absent: none are deleted.
    std::optional<std::string> CHAT_ATTACHMENTS_DIR;
    // The websocket streams served at once (each a few threads); the next is refused with 503.
    int MAX_WEBSOCKET_STREAMS = 256;
    // Where a user who keeps being told to wait is sent for help (the Pairing Mode start's text).
    std::string COMMUNITY_SUPPORT_URL = "https://drovanel.dev/community";
    // NOLINTEND(readability-identifier-naming)

    // Reads the process environment; the data folder defaults come from get_drovanel_folder().
    static DrovanelSettings load();
    static DrovanelSettings from_source(const SettingsSource& source,
                                        const std::filesystem::path& data_folder);

    std::filesystem::path task_sync_path() const { return TASK_SYNC_DIR; }
    bool is_telvo_gateway_configured() const { return !TELVO_GATEWAY_BASE_URL.empty(); }
    void validate() const;

    bool operator==(const DrovanelSettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(DrovanelSettings, (),
                      (DOMAIN, PROTOCOL, TELVO_GATEWAY_BASE_URL, GITLAB_DEFAULT_TOKEN, BACKEND_PORT,
                       FRONTEND_PORT, MODAL_APP_NAME, DATABASE_URL, LOG_LEVEL, ALLOW_ANONYMOUS_USERS,
                       TASK_SYNC_DIR, SERVE_STATIC_FILES_DIR, TESTING, LOG_PATH, DEV_MODE, AUTHENTIK_BASE_URL,
                       AUTHENTIK_APPLICATION_NAME, AUTHENTIK_CLIENT_ID, JWT_PUBLIC_KEY_PATH,
                       ENABLED_FRONTEND_ARTIFACT_VIEWS, IS_FORKING_ENABLED, IS_CHECKS_ENABLED,
                       IS_TELVO_VERIFY_CHECK_ENABLED, DOCKER_PROVIDER_ENABLED, MODAL_PROVIDER_ENABLED,
                       LOCAL_PROVIDER_ENABLED, IS_SNAPSHOTTING_ENABLED, SESSION_TOKEN, IMAGE_CDN_BASE_URL,
                       DEFAULT_DEVCONTAINER_IMAGE, CHAT_ATTACHMENTS_DIR, MAX_WEBSOCKET_STREAMS,
                       COMMUNITY_SUPPORT_URL))

// The data folder, decided on the first call and the same for the rest of the process: the
// path in DROVANEL_FOLDER when set and not empty, else ~/.dev_drovanel for a development build,
// else ~/.drovanel. Created with its parents.
const std::filesystem::path& get_drovanel_folder();
std::filesystem::path compute_drovanel_folder(const SettingsSource& source, bool is_dev_build);

std::filesystem::path default_log_path(const std::filesystem::path& data_folder);
inline const std::filesystem::path TEST_LOG_PATH = "/tmp/drovanel_test_logs";

}  // namespace drovanel
