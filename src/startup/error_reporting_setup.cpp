#include "startup/error_reporting_setup.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <zlib.h>

#include "config/constants.hpp"
#include "config/user_config_file.hpp"
#include "core/analytics/posthog.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/reporting/s3_uploads.hpp"
#include "core/reporting/sentry_setup.hpp"
#include "core/threads/observable_thread.hpp"
#include "core/utils/files.hpp"
#include "core/utils/process_env.hpp"
#include "database/sql/errors.hpp"
#include "startup/machine_facts.hpp"

namespace drovanel {
namespace error_reporting_detail {

namespace fs = std::filesystem;

constexpr int kGzipLevel = 3;
constexpr std::string_view kIrrecoverableFinalMessage =
    "Irrecoverable exception encountered (see logs for details).";

std::string read_whole_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw FileSystemError("Cannot read " + path.string(), std::make_error_code(std::errc::io_error),
                              path);
    std::string contents{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad())
        throw FileSystemError("Cannot read " + path.string(), std::make_error_code(std::errc::io_error),
                              path);
    return contents;
}

std::string gzip(const std::string& data) {
    z_stream stream{};
    // 15 window bits, plus 16 for the gzip wrapper.
    if (deflateInit2(&stream, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw Error("Cannot start gzip compression");
    }
    // In slices: a database file may be larger than zlib's 32-bit lengths.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    std::string out;
    char buffer[1 << 16];
    std::size_t offset = 0;
    int result = Z_OK;
    do {
        const std::size_t slice = std::min(kSlice, data.size() - offset);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
        stream.avail_in = static_cast<uInt>(slice);
        offset += slice;
        const int flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof(buffer);
            result = deflate(&stream, flush);
            out.append(buffer, sizeof(buffer) - stream.avail_out);
        } while (stream.avail_out == 0);
    } while (offset < data.size());
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw Error("gzip compression failed");
    return out;
}

// The `limit` newest regular files of `folder` whose names end in `extension`, oldest first.
std::vector<fs::path> newest_files(const fs::path& folder, std::string_view extension, std::size_t limit) {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return {};
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with('.') || !name.ends_with(extension) || name.size() == extension.size()) continue;
        std::error_code entry_error;
        if (!entry.is_regular_file(entry_error)) continue;
        const auto modified = entry.last_write_time(entry_error);
        if (entry_error) continue;  // gone meanwhile
        found.emplace_back(modified, entry.path());
    }
    std::sort(found.begin(), found.end());
    const std::size_t skipped = found.size() > limit ? found.size() - limit : 0;
    std::vector<fs::path> newest;
    for (std::size_t index = skipped; index < found.size(); ++index) newest.push_back(found[index].second);
    return newest;
}

bool exists(const std::optional<fs::path>& path) {
    std::error_code error;
    return path && fs::exists(*path, error);
}

json::Json& object_at(json::Json& event, const char* key) {
    if (!event.contains(key) || !event[key].is_object()) event[key] = json::Json::object();
    return event[key];
}

std::optional<fs::path> context_path(const json::Json& context, const char* key) {
    if (!context.is_object()) return std::nullopt;
    const auto found = context.find(key);
    if (found == context.end() || !found->is_string()) return std::nullopt;
    return fs::path(found->get<std::string>());
}

// A traceback of the hook's own stack, for reports that carry no exception.
ExceptionInfo current_traceback() {
    try {
        throw Error("this is an exception to get the current traceback");
    } catch (...) {
        return describe_exception(std::current_exception());
    }
}

}  // namespace error_reporting_detail

std::vector<std::string> ExternalAttachments::addresses(std::string_view group) const {
    for (const auto& [name, found] : groups) {
        if (name == group) return found;
    }
    return {};
}

bool ExternalAttachments::has_group(std::string_view group) const {
    return std::any_of(groups.begin(), groups.end(), [&](const auto& entry) { return entry.first == group; });
}

ExternalAttachments ErrorAttachmentsS3Uploader::collect_external_attachments(
    const std::optional<ExceptionInfo>& exception, const std::optional<std::filesystem::path>& logs_folder,
    const std::optional<std::filesystem::path>& database_path) {
    namespace detail = error_reporting_detail;
    ExternalAttachments collected;
    const auto uploads = reporting::get_uploads();
    std::vector<std::string> unnamed;

    // One file: its key, its address when the uploader takes it, and the action that uploads it.
    // Keys begin with the file's stem unless given a prefix.
    const auto add_file = [&](std::vector<std::string>& addresses, const std::filesystem::path& file,
                              std::string_view key_suffix, bool is_gzipped, bool is_uploaded_once,
                              std::string_view key_prefix = {}) {
        if (!uploads) return;
        if (is_uploaded_once) {
            if (auto key = uploaded_key(file)) {
                if (auto address = uploads->get_s3_upload_url(*key)) addresses.push_back(*address);
                return;
            }
        }
        std::string key =
            uploads->get_s3_upload_key(key_prefix.empty() ? file.stem().string() : key_prefix, key_suffix);
        if (auto address = uploads->get_s3_upload_url(key)) addresses.push_back(*address);
        collected.upload_actions.push_back([this, uploads, file, key, is_gzipped] {
            std::string contents = detail::read_whole_file(file);
            if (is_gzipped) contents = detail::gzip(contents);
            if (uploads->upload_to_s3_with_key(key, std::move(contents))) record_upload(file, key);
        });
    };

    if (exception && uploads) {
        std::string key = uploads->get_s3_upload_key("logsite_traceback_with_vars", ".txt");
        if (auto address = uploads->get_s3_upload_url(key)) unnamed.push_back(*address);
        collected.upload_actions.push_back([uploads, key, text = exception->traceback]() mutable {
            uploads->upload_to_s3_with_key(key, std::move(text));
        });
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> log_groups;
    if (logs_folder) {
        const auto server = *logs_folder / "server";
        std::vector<std::string> live;
        for (const auto& file : detail::newest_files(server, ".jsonl", MAX_SENTRY_LIST_SIZE)) {
            add_file(live, file, ".jsonl.gz", true, false);
        }
        std::vector<std::string> rotated;
        for (const auto& file : detail::newest_files(server, ".gz", MAX_SENTRY_LIST_SIZE)) {
            add_file(rotated, file, ".gz", false, true);
        }
        std::vector<std::string> electron;
        for (const auto& file :
             detail::newest_files(*logs_folder / "electron", ".log", MAX_SENTRY_LIST_SIZE)) {
            add_file(electron, file, ".log.gz", true, false);
        }
        log_groups = {{std::string(kLiveLogsGroup), std::move(live)},
                      {std::string(kRotatedLogsGroup), std::move(rotated)},
                      {std::string(kElectronLogsGroup), std::move(electron)}};
    }
    const bool has_database = detail::exists(database_path);
    if (has_database) add_file(unnamed, *database_path, ".db", false, false, "drovanel_db");

    if (exception || has_database) collected.groups.emplace_back("", std::move(unnamed));
    for (auto& group : log_groups) collected.groups.push_back(std::move(group));
    return collected;
}

std::optional<std::string> ErrorAttachmentsS3Uploader::uploaded_key(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    const auto found = uploaded_keys_.find(path);
    if (found == uploaded_keys_.end()) return std::nullopt;
    return found->second;
}

void ErrorAttachmentsS3Uploader::record_upload(const std::filesystem::path& path, const std::string& key) {
    std::lock_guard lock(mutex_);
    uploaded_keys_[path] = key;
}

bool ErrorAttachmentsS3Uploader::wait_for_uploads(double timeout_seconds) const {
    return reporting::wait_for_s3_uploads(timeout_seconds, false).value_or(true);
}

void ErrorAttachmentsS3Uploader::forget_uploads_for_testing() {
    std::lock_guard lock(mutex_);
    uploaded_keys_.clear();
}

ErrorAttachmentsS3Uploader& error_attachments_uploader() {
    static auto* uploader = new ErrorAttachmentsS3Uploader();  // never destroyed: reports may be made at exit
    return *uploader;
}

ExternalAttachments collect_external_attachments(const std::optional<ExceptionInfo>& exception,
                                                 const std::optional<std::filesystem::path>& logs_folder,
                                                 const std::optional<std::filesystem::path>& database_path) {
    return error_attachments_uploader().collect_external_attachments(exception, logs_folder, database_path);
}

reporting::ExtraInfo add_extra_info_hook(reporting::Event event, reporting::Hint hint) {
    namespace detail = error_reporting_detail;
    detail::object_at(event, "tags")["is_live_debugging"] = is_live_debugging() ? "True" : "False";
    const ExceptionInfo exception = hint.exc_info ? *hint.exc_info : detail::current_traceback();

    json::Json context;
    if (auto client = reporting::get_sentry_client())
        context = client->context(std::string(kDrovanelSentryContextKey));
    std::optional<std::filesystem::path> log_folder = detail::context_path(context, "log_folder_path");
    std::optional<std::filesystem::path> db_path = detail::context_path(context, "db_path");
    if (!detail::exists(log_folder)) {
        log::info("No log file path found");
        log_folder.reset();
    } else {
        log::debug("Using Sentry context log_folder_path: {}", log_folder->string());
    }
    if (!detail::exists(db_path)) db_path.reset();

    std::optional<std::filesystem::path> attached_logs = log_folder;
    std::optional<std::filesystem::path> attached_database = db_path;
    if (!get_user_config_instance().is_llm_logs_enabled) {
        std::vector<std::string> withheld;
        if (log_folder) {
            withheld.insert(withheld.end(), {std::string(kLiveLogsGroup), std::string(kRotatedLogsGroup),
                                             std::string(kElectronLogsGroup)});
        }
        if (db_path) withheld.emplace_back(kDatabaseAttachmentName);
        if (!withheld.empty()) {
            detail::object_at(event, "extra")[std::string(kWithheldAttachmentsExtra)] =
                reporting::list_text(withheld);
        }
        attached_logs.reset();
        attached_database.reset();
    }

    ExternalAttachments collected = collect_external_attachments(exception, attached_logs, attached_database);
    json::Json& extra = detail::object_at(event, "extra");
    for (const auto& [group, addresses] : collected.groups) {
        const std::string key = "uploaded_files_" + group;
        json::Json listed = extra.contains(key) && extra[key].is_array() ? extra[key] : json::Json::array();
        for (const auto& address : addresses) listed.push_back(address);
        extra[key] = std::move(listed);
    }

    extra["disk_usage_percent"] = nullptr;
    if (db_path) {
        if (auto percent = disk_usage_percent(*db_path)) {
            extra["disk_usage_percent"] = *percent;
        } else {
            log::debug("Could not read the disk usage of {}", db_path->string());
        }
    }
    extra["platform"] = platform_name();
    const auto& runtime = container_environment();
    extra["container_environment"] = runtime ? json::Json(*runtime) : json::Json(nullptr);
    return {std::move(event), std::move(hint), std::move(collected.upload_actions)};
}

void setup_sentry(const BuildMetadata& build_metadata, const std::optional<std::filesystem::path>& log_folder,
                  const std::optional<std::filesystem::path>& db_path, std::optional<std::string> environment,
                  std::vector<reporting::BeforeSend> before_send) {
    ObservableThread::set_irrecoverable_exception_handler(sql::is_irrecoverable_exception);
    ObservableThread::set_irrecoverable_exit_hook(exit_after_irrecoverable_exception);
    const UserConfig user_config = get_user_config_instance();
    reporting::setup_sentry({
        .dsn = build_metadata.sentry_dsn,
        .username = user_config.user_email,
        .release_id = build_metadata.version,
        .before_send = std::move(before_send),
        .add_extra_info_hook = add_extra_info_hook,
        .environment = std::move(environment),
        .is_error_reporting_enabled = [] { return get_user_config_instance().is_error_reporting_enabled; },
    });
    if (auto client = reporting::get_sentry_client()) {
        const auto text_or_null = [](const std::optional<std::filesystem::path>& path) {
            return path ? json::Json(path->string()) : json::Json(nullptr);
        };
        client->set_context(
            std::string(kDrovanelSentryContextKey),
            {{"log_folder_path", text_or_null(log_folder)}, {"db_path", text_or_null(db_path)}});
        client->set_tag("git_sha", build_metadata.git_commit_sha);
    }
    log::info("Sentry initialized with log folder: {}",
              log_folder ? log_folder->string() : std::string("None"));
}

void set_sentry_user_for_current_scope(std::string_view user_email) {
    if (auto client = reporting::get_sentry_client())
        client->set_user_for_current_scope({{"username", std::string(user_email)}});
}

void exit_after_irrecoverable_exception(const std::exception_ptr& exception) {
    analytics::send_exception_to_posthog(exception);
    analytics::flush_sentry_and_exit_program(DROVANEL_EXIT_CODE_IRRECOVERABLE_ERROR,
                                             error_reporting_detail::kIrrecoverableFinalMessage);
}

}  // namespace drovanel
