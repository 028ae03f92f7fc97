// The server's error reporting against loopback stand-ins of the ingest endpoint and the object
// storage: which attachments a report lists and uploads, as far as the user's consent allows.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "config/user_config_file.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/reporting/s3_uploads.hpp"
#include "core/reporting/sentry_setup.hpp"
#include "core/threads/observable_thread.hpp"
#include "core/utils/files.hpp"
#include "database/sql/errors.hpp"
#include "startup/error_reporting_setup.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::error_reporting_setup_itest {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kBucket = "attachments";

std::string gunzip(const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 15 + 32), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[4096];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof(buffer) - stream.avail_out);
    }
    inflateEnd(&stream);
    EXPECT_EQ(result, Z_STREAM_END);
    return out;
}

void write_file(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// "s3://attachments/<key>" -> "/attachments/<key>", as the stand-in sees the PUT.
std::string target_of(const std::string& address) {
    const std::string prefix = "s3://";
    EXPECT_TRUE(address.starts_with(prefix)) << address;
    return "/" + address.substr(prefix.size());
}

// The report inside an envelope: a header line, then items of a header line and a payload.
json::Json event_of(const std::string& body) {
    std::size_t position = body.find('\n') + 1;
    while (position > 0 && position < body.size()) {
        const std::size_t line_end = body.find('\n', position);
        const json::Json headers = json::Json::parse(body.substr(position, line_end - position));
        const std::size_t length = headers["length"].get<std::size_t>();
        if (headers["type"] == "event") return json::Json::parse(body.substr(line_end + 1, length));
        position = line_end + 1 + length + 1;
    }
    ADD_FAILURE() << "no report in the envelope";
    return {};
}

std::exception_ptr thrown_io_error() {
    try {
        throw sql::DatabaseError(sql::ErrorKind::OTHER, "disk I/O error", "10");
    } catch (...) {
        return std::current_exception();
    }
}

class ErrorReportingSetupItest : public ::testing::Test {
  protected:
    void SetUp() override {
        reporting::setup_s3_uploads(
            {.staging_uploads_bucket = std::string(kBucket), .endpoint_url = uploads.base_url()});
        set_consent(true, true);
        write_file(logs() / "server" / "running.jsonl", "{\"message\": \"live\"}\n");
        write_file(logs() / "server" / "logs.1.jsonl.gz", "rotated one");
        write_file(logs() / "server" / "logs.2.jsonl.gz", "rotated two");
        write_file(logs() / "electron" / "electron.log", "shell says hello\n");
        write_file(database(), "SQLite format 3");
    }
    void TearDown() override {
        ingest.release_held();
        uploads.release_held();
        reporting::reset_sentry_for_testing();
        reporting::reset_s3_uploads_for_testing();
        error_attachments_uploader().forget_uploads_for_testing();
        set_user_config_instance(std::nullopt);
        ObservableThread::set_irrecoverable_exception_handler({});
        ObservableThread::set_irrecoverable_exit_hook({});
    }

    fs::path logs() const { return folder.path() / "logs"; }
    fs::path database() const { return folder.path() / "database.db"; }

    void set_consent(bool is_error_reporting_enabled, bool is_llm_logs_enabled) {
        UserConfig config = get_default_user_config_instance();
        config.user_email = "ada@example.com";
        config.is_error_reporting_enabled = is_error_reporting_enabled;
        config.is_llm_logs_enabled = is_llm_logs_enabled;
        set_user_config_instance(config);
    }

    BuildMetadata build() const {
        return {.sentry_dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:" +
                              std::to_string(ingest.port()) + "/7",
                .version = "1.2.3",
                .git_commit_sha = "abc1234"};
    }

    // Runs the actions as the sink would and waits until their uploads are done.
    void upload(std::vector<std::function<void()>> actions) {
        for (auto& action : actions) action();
        ASSERT_TRUE(error_attachments_uploader().wait_for_uploads(10.0));
    }

    std::multiset<std::string> uploaded_targets() const {
        std::multiset<std::string> targets;
        for (const auto& request : uploads.requests()) targets.insert(request.target);
        return targets;
    }

    std::map<std::string, std::string> uploaded_bodies() const {
        std::map<std::string, std::string> bodies;
        for (const auto& request : uploads.requests()) bodies[request.target] = request.body;
        return bodies;
    }

    test::TempDir folder;
    test::HttpStandIn ingest;
    test::HttpStandIn uploads;
};

TEST_F(ErrorReportingSetupItest, AttachmentGroupsFollowWhatIsThere) {
    struct Row {
        std::string label;
        bool has_exception;
        bool has_logs;
        std::optional<std::string> database;                        // a file name in the temporary folder
        std::vector<std::pair<std::string, std::size_t>> expected;  // group and count, in order
    };
    const std::vector<Row> rows = {
        {"everything",
         true,
         true,
         "database.db",
         {{"", 2}, {"live_logs", 1}, {"rotated_logs", 2}, {"electron_logs", 1}}},
        {"logs only",
         false,
         true,
         std::nullopt,
         {{"live_logs", 1}, {"rotated_logs", 2}, {"electron_logs", 1}}},
        {"exception only", true, false, std::nullopt, {{"", 1}}},
        {"database only", false, false, "database.db", {{"", 1}}},
        {"database missing", true, false, "missing.db", {{"", 1}}},
        {"nothing", false, false, std::nullopt, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        error_attachments_uploader().forget_uploads_for_testing();
        const std::size_t before = uploads.requests().size();
        std::optional<ExceptionInfo> exception;
        if (row.has_exception) exception = describe_exception(thrown_io_error());
        std::optional<fs::path> database;
        if (row.database) database = folder.path() / *row.database;
        ExternalAttachments collected = collect_external_attachments(
            exception, row.has_logs ? std::optional(logs()) : std::nullopt, database);

        std::vector<std::pair<std::string, std::size_t>> found;
        std::multiset<std::string> listed;
        for (const auto& [group, addresses] : collected.groups) {
            found.emplace_back(group, addresses.size());
            for (const auto& address : addresses) listed.insert(target_of(address));
        }
        EXPECT_EQ(found, row.expected);
        upload(std::move(collected.upload_actions));

        // Every listed address is uploaded, and nothing else.
        const auto requests = uploads.requests();
        std::multiset<std::string> sent;
        for (std::size_t index = before; index < requests.size(); ++index)
            sent.insert(requests[index].target);
        EXPECT_EQ(sent, listed);
    }

    // The contents as the table says: live and desktop-shell logs gzipped, the rest as stored.
    const auto bodies = uploaded_bodies();
    std::set<std::string> kinds;
    for (const auto& [target, body] : bodies) {
        if (target.find("/running_") != std::string::npos) {
            EXPECT_TRUE(target.ends_with(".jsonl.gz")) << target;
            EXPECT_EQ(gunzip(body), "{\"message\": \"live\"}\n");
            kinds.insert("live");
        } else if (target.find("/electron_") != std::string::npos) {
            EXPECT_TRUE(target.ends_with(".log.gz")) << target;
            EXPECT_EQ(gunzip(body), "shell says hello\n");
            kinds.insert("electron");
        } else if (target.find("/logs.1.jsonl_") != std::string::npos) {
            EXPECT_TRUE(target.ends_with(".gz")) << target;
            EXPECT_EQ(body, "rotated one");
            kinds.insert("rotated");
        } else if (target.find("/drovanel_db_") != std::string::npos) {
            EXPECT_TRUE(target.ends_with(".db")) << target;
            EXPECT_EQ(body, "SQLite format 3");
            kinds.insert("database");
        } else if (target.find("/logsite_traceback_with_vars_") != std::string::npos) {
            EXPECT_TRUE(target.ends_with(".txt")) << target;
            EXPECT_NE(body.find("disk I/O error"), std::string::npos);
            kinds.insert("traceback");
        }
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"live", "electron", "rotated", "database", "traceback"}));
}

TEST_F(ErrorReportingSetupItest, RotatedLogGoesUpOnceLiveLogEveryTime) {
    ExternalAttachments first = collect_external_attachments(std::nullopt, logs(), std::nullopt);
    upload(std::move(first.upload_actions));
    ExternalAttachments second = collect_external_attachments(std::nullopt, logs(), std::nullopt);
    upload(std::move(second.upload_actions));

    EXPECT_EQ(first.addresses("rotated_logs"), second.addresses("rotated_logs"));
    EXPECT_NE(first.addresses("live_logs"), second.addresses("live_logs"));
    const auto targets = uploaded_targets();
    for (const auto& address : second.addresses("rotated_logs")) {
        EXPECT_EQ(targets.count(target_of(address)), 1U) << address;
    }
    for (const auto& address : first.addresses("live_logs")) EXPECT_EQ(targets.count(target_of(address)), 1U);
    for (const auto& address : second.addresses("live_logs"))
        EXPECT_EQ(targets.count(target_of(address)), 1U);
    EXPECT_EQ(targets.size(), 2U + 2U + 2U);  // rotated once each; live and desktop-shell log twice
}

TEST_F(ErrorReportingSetupItest, ARotatedLogThatVanishedBeforeItsUploadIsTriedAgainLater) {
    const fs::path rotated = logs() / "server" / "logs.1.jsonl.gz";
    ExternalAttachments first = collect_external_attachments(std::nullopt, logs(), std::nullopt);
    fs::rename(rotated, folder.path() / "aside.gz");
    // The sink's wrapper reports an action's failure; here it only has to fail.
    std::size_t failed = 0;
    for (auto& action : first.upload_actions) {
        try {
            action();
        } catch (const FileSystemError&) {
            ++failed;
        }
    }
    EXPECT_EQ(failed, 1U);
    ASSERT_TRUE(error_attachments_uploader().wait_for_uploads(10.0));
    EXPECT_FALSE(error_attachments_uploader().uploaded_key(rotated).has_value());

    fs::rename(folder.path() / "aside.gz", rotated);
    ExternalAttachments second = collect_external_attachments(std::nullopt, logs(), std::nullopt);
    EXPECT_EQ(second.addresses("rotated_logs").size(), 2U);
    EXPECT_NE(first.addresses("rotated_logs"), second.addresses("rotated_logs"));
    upload(std::move(second.upload_actions));
    EXPECT_TRUE(error_attachments_uploader().uploaded_key(rotated).has_value());
}

TEST_F(ErrorReportingSetupItest, HookWithholdsLogsAndDatabaseWithoutConsentToLlmLogs) {
    struct Row {
        std::string label;
        bool is_llm_logs_enabled;
        bool has_logs;
        bool has_database;
        std::vector<std::pair<std::string, std::size_t>> expected_uploaded;  // extra key and count
        std::optional<std::string> expected_withheld;
    };
    const std::vector<Row> rows = {
        {"consent, everything",
         true,
         true,
         true,
         {{"uploaded_files_", 2},
          {"uploaded_files_live_logs", 1},
          {"uploaded_files_rotated_logs", 2},
          {"uploaded_files_electron_logs", 1}},
         std::nullopt},
        {"no consent, everything",
         false,
         true,
         true,
         {{"uploaded_files_", 1}},
         "['live_logs', 'rotated_logs', 'electron_logs', 'database']"},
        {"no consent, logs only",
         false,
         true,
         false,
         {{"uploaded_files_", 1}},
         "['live_logs', 'rotated_logs', 'electron_logs']"},
        {"consent, no database",
         true,
         true,
         false,
         {{"uploaded_files_", 1},
          {"uploaded_files_live_logs", 1},
          {"uploaded_files_rotated_logs", 2},
          {"uploaded_files_electron_logs", 1}},
         std::nullopt},
        {"no consent, nothing to withhold", false, false, false, {{"uploaded_files_", 1}}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        reporting::reset_sentry_for_testing();
        error_attachments_uploader().forget_uploads_for_testing();
        set_consent(true, row.is_llm_logs_enabled);
        setup_sentry(build(), row.has_logs ? std::optional(logs()) : std::nullopt,
                     row.has_database ? std::optional(database()) : std::nullopt);
        const std::size_t before = uploads.requests().size();

        reporting::Event event = reporting::make_event();
        event["extra"] = {{"uploaded_files_", json::Json::array({"s3://attachments/earlier.txt"})}};
        reporting::ExtraInfo extra = add_extra_info_hook(std::move(event), {});
        const json::Json& extras = extra.event["extra"];

        std::vector<std::pair<std::string, std::size_t>> uploaded;
        std::set<std::string> listed;
        for (const auto& [key, value] : extras.items()) {
            if (!key.starts_with("uploaded_files_")) continue;
            for (const auto& address : value) {
                if (address != "s3://attachments/earlier.txt")
                    listed.insert(target_of(address.get<std::string>()));
            }
            // The address the report held already stays first.
            const std::size_t earlier = key == "uploaded_files_" ? 1 : 0;
            if (earlier == 1) {
                EXPECT_EQ(value.front(), "s3://attachments/earlier.txt");
            }
            uploaded.emplace_back(key, value.size() - earlier);
        }
        EXPECT_EQ(uploaded, row.expected_uploaded);
        if (row.expected_withheld) {
            EXPECT_EQ(extras.value("withheld_attachments", ""), *row.expected_withheld);
        } else {
            EXPECT_FALSE(extras.contains("withheld_attachments"));
        }
        EXPECT_EQ(extras["disk_usage_percent"].is_number(), row.has_database);
        EXPECT_TRUE(extras["disk_usage_percent"].is_number() || extras["disk_usage_percent"].is_null());
        EXPECT_EQ(extras["platform"], "linux");
        EXPECT_TRUE(extras.contains("container_environment"));
        EXPECT_EQ(extra.event["tags"]["is_live_debugging"], "False");

        upload(std::move(extra.callbacks));
        const auto requests = uploads.requests();
        std::set<std::string> sent;
        for (std::size_t index = before; index < requests.size(); ++index) {
            sent.insert(requests[index].target);
            if (!row.is_llm_logs_enabled) {
                EXPECT_NE(requests[index].body, "SQLite format 3");
                EXPECT_NE(requests[index].body, "rotated one");
            }
        }
        EXPECT_EQ(sent, listed);
    }
}

TEST_F(ErrorReportingSetupItest, ReportsLeaveOnlyWithConsentToErrorReporting) {
    for (const bool is_consenting : {true, false}) {
        SCOPED_TRACE(is_consenting ? "consent" : "no consent");
        reporting::reset_sentry_for_testing();
        error_attachments_uploader().forget_uploads_for_testing();
        const std::size_t reports_before = ingest.requests().size();
        const std::size_t uploads_before = uploads.requests().size();
        set_consent(is_consenting, true);
        setup_sentry(build(), logs(), database());
        set_sentry_user_for_current_scope("grace@example.com");

        log_exception(thrown_io_error(), ExceptionPriority::MEDIUM_PRIORITY, "Failed to save {}", "the task");
        if (!is_consenting) {
            ASSERT_TRUE(reporting::get_sentry_client()->flush(milliseconds(10000)));
            EXPECT_EQ(ingest.requests().size(), reports_before);
            EXPECT_EQ(uploads.requests().size(), uploads_before);
            continue;
        }
        // Traceback, database, one live, two rotated and one desktop-shell log; and the two
        // tracebacks log_exception uploads itself.
        ASSERT_TRUE(uploads.wait_for_requests(uploads_before + 8, milliseconds(10000)));
        ASSERT_TRUE(reporting::get_sentry_client()->flush(milliseconds(10000)));
        const auto reports = ingest.requests();
        ASSERT_EQ(reports.size(), reports_before + 1);
        const json::Json event = event_of(reports.back().body);
        EXPECT_EQ(event["tags"]["git_sha"], "abc1234");
        EXPECT_EQ(event["tags"]["is_live_debugging"], "False");
        EXPECT_EQ(event["user"]["username"], "grace@example.com");
        EXPECT_EQ(event["release"], "1.2.3");
        EXPECT_EQ(event["contexts"]["drovanel_config"]["log_folder_path"], logs().string());
        EXPECT_EQ(event["contexts"]["drovanel_config"]["db_path"], database().string());
        std::multiset<std::string> listed;
        for (const char* key : {"uploaded_files", "uploaded_files_", "uploaded_files_live_logs",
                                "uploaded_files_rotated_logs", "uploaded_files_electron_logs"}) {
            ASSERT_TRUE(event["extra"].contains(key)) << key;
            for (const auto& address : event["extra"][key])
                listed.insert(target_of(address.get<std::string>()));
        }
        EXPECT_EQ(listed.size(), 8U);
        const auto requests = uploads.requests();
        std::multiset<std::string> sent;
        for (std::size_t index = uploads_before; index < requests.size(); ++index)
            sent.insert(requests[index].target);
        EXPECT_EQ(sent, listed);
        // The server's traceback attachment shows the reported exception, not the hook's own stack.
        bool has_traceback = false;
        for (std::size_t index = uploads_before; index < requests.size(); ++index) {
            if (requests[index].target.find("/logsite_traceback_with_vars_") == std::string::npos) continue;
            has_traceback = true;
            EXPECT_NE(requests[index].body.find("disk I/O error"), std::string::npos);
        }
        EXPECT_TRUE(has_traceback);
    }
}

TEST_F(ErrorReportingSetupItest, HookStaysWithinItsBudgetWithHundredsOfLogFiles) {
    fs::remove_all(logs());
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int index = 0; index < 100; ++index) {
        const auto stamp = base + std::chrono::seconds(index);
        const std::string number = std::to_string(index);
        for (const auto& file : {logs() / "server" / ("live" + number + ".jsonl"),
                                 logs() / "server" / ("old" + number + ".jsonl.gz"),
                                 logs() / "electron" / ("shell" + number + ".log")}) {
            write_file(file, "line " + number + "\n");
            fs::last_write_time(file, stamp);
        }
    }
    setup_sentry(build(), logs(), database());
    const std::size_t uploads_before = uploads.requests().size();
    log_exception(thrown_io_error(), ExceptionPriority::HIGH_PRIORITY, "Failed");
    // 10 per log group, the traceback and the database.
    ASSERT_TRUE(uploads.wait_for_requests(uploads_before + 32, milliseconds(60000)));
    ASSERT_TRUE(reporting::get_sentry_client()->flush(milliseconds(10000)));

    auto handler =
        std::dynamic_pointer_cast<reporting::SentryEventHandler>(reporting::get_sentry_event_handler());
    ASSERT_NE(handler, nullptr);
    EXPECT_FALSE(handler->has_add_extra_info_previously_timed_out());
    const auto reports = ingest.requests();
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0].body.find("add_extra_info_previously_timed_out"), std::string::npos);
    // The newest ten of each kind, oldest first.
    const json::Json event = event_of(reports[0].body);
    for (const auto& [key, stem] :
         {std::pair{"uploaded_files_live_logs", "live"}, std::pair{"uploaded_files_rotated_logs", "old"},
          std::pair{"uploaded_files_electron_logs", "shell"}}) {
        SCOPED_TRACE(key);
        const json::Json& addresses = event["extra"][key];
        ASSERT_EQ(addresses.size(), 10U);
        for (int index = 0; index < 10; ++index) {
            const std::string expected = std::string("/") + stem + std::to_string(90 + index);
            EXPECT_NE(addresses[index].get<std::string>().find(expected), std::string::npos)
                << addresses[index] << " " << expected;
        }
    }
}

TEST_F(ErrorReportingSetupItest, IrrecoverableFailureInAThreadEndsTheProcessWithExitCode3) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setup_sentry({}, std::nullopt, std::nullopt);
            ObservableThread thread([] { std::rethrow_exception(thrown_io_error()); });
            thread.start();
            thread.join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "Irrecoverable exception encountered \\(see logs for details\\)");

    // A locked database is an ordinary failure: the thread records it and the process goes on.
    setup_sentry({}, std::nullopt, std::nullopt);
    ObservableThread thread(
        [] { throw sql::DatabaseError(sql::ErrorKind::BUSY, "database is locked", "5"); });
    thread.start();
    EXPECT_THROW(thread.join(), sql::DatabaseError);
}

}  // namespace drovanel::error_reporting_setup_itest
