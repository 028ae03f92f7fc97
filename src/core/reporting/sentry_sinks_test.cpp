#include "core/reporting/sentry_sinks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel::reporting::sentry_sinks_test {

TEST(SentryLevel, PrioritiesMapToTheirReportLevels) {
    struct Row {
        log::Level level;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {log::kTrace, "debug"},        {log::kDebug, "debug"},
        {log::kDetail, "detail"},      {log::kInfo, "info"},
        {log::kSuccess, "info"},       {log::kWarning, "warning"},
        {log::kLowPriority, "info"},   {log::kMediumPriority, "warning"},
        {log::kHighPriority, "error"}, {log::kError, "error"},
        {log::kCritical, "critical"},  {{45, "CUSTOM"}, "custom"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.level.name));
        EXPECT_EQ(sentry_level_of(row.level), row.expected);
    }
}

TEST(SentryRecord, LoggerNameIsTheModulePathAndFormatKeepsTheMessage) {
    log::Record record;
    record.location = {"/work/tree/src/core/reporting/s3_uploads.cpp", "upload", 42};
    record.message = "Failed - twice";
    EXPECT_EQ(logger_name_of(record), "core.reporting.s3_uploads");
    EXPECT_EQ(format_sentry_record(record), "core.reporting.s3_uploads:upload:42 - Failed - twice");
    record.location.file = "src/web/app.hpp";
    EXPECT_EQ(logger_name_of(record), "web.app");
}

TEST(SentryRelease, CandidatesBecomePreReleases) {
    EXPECT_EQ(normalize_release("1.2.3rc4"), "1.2.3-rc.4");
    EXPECT_EQ(normalize_release("1.2.3"), "1.2.3");
    EXPECT_EQ(normalize_release("drovanel@10.20.30rc12+abc"), "drovanel@10.20.30-rc.12+abc");
}

TEST(SentryExtras, TextFormsReadLikeTheirPythonCounterparts) {
    // Python quotes a text holding a single quote with double quotes.
    EXPECT_EQ(list_text({"a.txt", "it's"}), R"(['a.txt', "it's"])");
    EXPECT_EQ(list_text({}), "[]");
    EXPECT_EQ(size_map_text({{"big.bin", 12}, {"x", 0}}), "{'big.bin': 12, 'x': 0}");
}

}  // namespace drovanel::reporting::sentry_sinks_test
