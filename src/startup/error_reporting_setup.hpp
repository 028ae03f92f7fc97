#pragma once

// The server's error reporting on top of the reporting client: who reports, which release and
// commit, and the extra-info hook that gives every report facts about the machine and, uploaded to
// object storage while the report is prepared, a traceback, the newest server and desktop-shell
// logs and the database file.
//
//   setup_sentry(get_build_metadata(), settings.LOG_PATH, database::maybe_get_db_path(url), {},
//                {analytics::mirror_exception_to_posthog});
//
// Nothing leaves the machine unless the user's configuration allows error reporting. Logs and the
// database hold prompts, code and agent output: they are attached only when the user also allows
// LLM logs; otherwise the report names the groups it went without (extra "withheld_attachments").

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/build_metadata.hpp"
#include "core/errors/errors.hpp"
#include "core/reporting/sentry_client.hpp"
#include "core/reporting/sentry_sinks.hpp"

namespace drovanel {

// Files per attachment group.
inline constexpr std::size_t MAX_SENTRY_LIST_SIZE = 10;
// The reporting context that tells the hook where the logs and the database are.
inline constexpr std::string_view kDrovanelSentryContextKey = "drovanel_config";

// Attachment groups; the traceback and the database go in the group without a name.
inline constexpr std::string_view kLiveLogsGroup = "live_logs";
inline constexpr std::string_view kRotatedLogsGroup = "rotated_logs";
inline constexpr std::string_view kElectronLogsGroup = "electron_logs";
// How "withheld_attachments" names the database file.
inline constexpr std::string_view kDatabaseAttachmentName = "database";
inline constexpr std::string_view kWithheldAttachmentsExtra = "withheld_attachments";

struct ExternalAttachments {
    // Addresses by group, groups in the order: unnamed, live, rotated, desktop-shell logs.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    // One per file not uploaded before; each reads, compresses and uploads its file.
    std::vector<std::function<void()>> upload_actions;

    // The addresses of a group; empty when the group is absent.
    std::vector<std::string> addresses(std::string_view group) const;
    bool has_group(std::string_view group) const;
};

// Remembers which file went up under which key, so that a rotated log (which never changes) goes
// up once per process however many reports list it.
class ErrorAttachmentsS3Uploader {
  public:
    // An exception gives the traceback; a log folder the three log groups; an existing database
    // file its own entry. Without an uploader set up, nothing is listed and nothing uploaded.
    ExternalAttachments collect_external_attachments(
        const std::optional<ExceptionInfo>& exception,
        const std::optional<std::filesystem::path>& logs_folder,
        const std::optional<std::filesystem::path>& database_path);

    // The key under which this process uploaded `path`.
    std::optional<std::string> uploaded_key(const std::filesystem::path& path) const;

    // Waits for the uploads in flight without shutting the uploader down; true when all finished.
    bool wait_for_uploads(double timeout_seconds) const;

    void forget_uploads_for_testing();

  private:
    void record_upload(const std::filesystem::path& path, const std::string& key);

    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::string> uploaded_keys_;
};

// The process's uploader.
ErrorAttachmentsS3Uploader& error_attachments_uploader();

// `collect_external_attachments` of the process's uploader.
ExternalAttachments collect_external_attachments(const std::optional<ExceptionInfo>& exception,
                                                 const std::optional<std::filesystem::path>& logs_folder,
                                                 const std::optional<std::filesystem::path>& database_path);

// Installs the irrecoverable-exception rule, then starts the reporting client with the build's DSN
// and version, the current user's e-mail and `add_extra_info_hook`, puts the logs and database
// places in the reporting context and tags the build's commit. With no DSN, reporting stays off.
void setup_sentry(const BuildMetadata& build_metadata, const std::optional<std::filesystem::path>& log_folder,
                  const std::optional<std::filesystem::path>& db_path,
                  std::optional<std::string> environment = std::nullopt,
                  std::vector<reporting::BeforeSend> before_send = {});

// Reports name this user: those captured on this thread while its innermost reporting scope is open
// (a request's scope), or, with no scope open, every report from now on.
void set_sentry_user_for_current_scope(std::string_view user_email);

// The server's extra-info hook, run by the report sink under its watchdog: tags, machine facts and
// the attachments as far as consent allows; returns the upload actions for the sink to start.
reporting::ExtraInfo add_extra_info_hook(reporting::Event event, reporting::Hint hint);

// Sends the analytics event for `exception`, flushes reports and analytics and ends the process
// with exit code 3.
[[noreturn]] void exit_after_irrecoverable_exception(const std::exception_ptr& exception);

}  // namespace drovanel
