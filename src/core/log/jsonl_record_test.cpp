#include "core/log/jsonl_record.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace drovanel {
namespace jsonl_record_test_helpers {

log::Record sample_record() {
    log::Record record;
    record.level = log::kWarning;
    record.message = "copied 3 files";
    record.location = {"/work/repo/src/core/log/sample.cpp", "copy_files", 42};
    record.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1'714'557'601'250'000));
    record.elapsed = std::chrono::hours(26) + std::chrono::minutes(3) + std::chrono::microseconds(4'000'005);
    record.thread_id = 77;
    record.thread_name = "worker";
    record.process_id = 1234;
    auto section = std::make_shared<const log::FieldList>(log::FieldList{{"name", "build"}, {"level", 0}});
    record.extra = {{"task_id", "tsk_01hx"}, {"attempt", 2},       {"ratio", 0.5},
                    {"is_retry", true},      {"missing", nullptr}, {"section", section}};
    return record;
}

}  // namespace jsonl_record_test_helpers

TEST(JsonlRecord, OneLineWithTextAndTheRecordKeys) {
    const auto record = jsonl_record_test_helpers::sample_record();
    const auto line = log::format_jsonl_record(record);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";

    const auto parsed = nlohmann::ordered_json::parse(line);
    std::vector<std::string> top_keys;
    for (const auto& item : parsed.items()) top_keys.push_back(item.key());
    EXPECT_EQ(top_keys, (std::vector<std::string>{"text", "record"}));
    EXPECT_EQ(parsed["text"], log::format_text(record, false) + "\n");

    const auto& body = parsed["record"];
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"elapsed", "exception", "extra", "file", "function", "level", "line",
                                        "message", "module", "name", "process", "thread", "time"}));
    EXPECT_EQ(body["elapsed"]["repr"], "26:03:04.000005");
    EXPECT_DOUBLE_EQ(body["elapsed"]["seconds"].get<double>(), 26 * 3600 + 3 * 60 + 4.000005);
    EXPECT_TRUE(body["exception"].is_null());
    EXPECT_EQ(body["extra"], nlohmann::ordered_json::parse(R"({"task_id":"tsk_01hx","attempt":2,"ratio":0.5,
        "is_retry":true,"missing":null,"section":{"name":"build","level":0}})"));
    EXPECT_EQ(body["file"]["name"], "sample.cpp");
    EXPECT_EQ(body["file"]["path"], "/work/repo/src/core/log/sample.cpp");
    EXPECT_EQ(body["function"], "copy_files");
    EXPECT_EQ(body["level"]["name"], "WARNING");
    EXPECT_EQ(body["level"]["no"], 30);
    EXPECT_TRUE(body["level"]["icon"].is_string());
    EXPECT_EQ(body["line"], 42);
    EXPECT_EQ(body["message"], "copied 3 files");
    EXPECT_EQ(body["module"], "sample");
    EXPECT_EQ(body["name"], "core.log.sample");
    EXPECT_EQ(body["process"]["id"], 1234);
    EXPECT_EQ(body["thread"], nlohmann::ordered_json::parse(R"({"id":77,"name":"worker"})"));
    EXPECT_DOUBLE_EQ(body["time"]["timestamp"].get<double>(), 1'714'557'601.25);
    // Local time with its offset: "YYYY-MM-DD HH:MM:SS.ffffff+HH:MM".
    const auto time_repr = body["time"]["repr"].get<std::string>();
    ASSERT_EQ(time_repr.size(), 32u) << time_repr;
    EXPECT_EQ(time_repr.substr(19, 7), ".250000") << time_repr;
    EXPECT_TRUE(time_repr[26] == '+' || time_repr[26] == '-') << time_repr;
}

TEST(JsonlRecord, ExceptionIsSummarisedAndItsTracebackFollowsTheText) {
    auto record = jsonl_record_test_helpers::sample_record();
    record.exception =
        ExceptionInfo{"drovanel::ValueError", "bad value", "Traceback\ndrovanel::ValueError: bad value\n"};
    const auto parsed = nlohmann::ordered_json::parse(log::format_jsonl_record(record));
    EXPECT_EQ(parsed["record"]["exception"],
              nlohmann::ordered_json::parse(
                  R"({"type":"drovanel::ValueError","value":"bad value","traceback":true})"));
    EXPECT_TRUE(parsed["text"].get<std::string>().ends_with(
        "copied 3 files\nTraceback\ndrovanel::ValueError: bad value\n"));
}

TEST(JsonlRecord, TextsAreEscapedAndInvalidUtf8Replaced) {
    struct Row {
        const char* name;
        std::string message;
        std::string raw_in_line;  // bytes the line must contain as they are
        std::string decoded;      // the message read back
    };
    const std::vector<Row> rows = {
        {"non-ASCII written as it is", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
         "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"quotes, backslashes and controls escaped", "a\"b\\c\nd\te\x01", R"(a\"b\\c\nd\te\u0001)",
         "a\"b\\c\nd\te\x01"},
        {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz", "a\xEF\xBF\xBDz"},
        {"truncated sequence before ASCII", "a\xE2\x82z", "a\xEF\xBF\xBDz", "a\xEF\xBF\xBDz"},
        {"overlong form", "a\xC0\xAFz", "a\xEF\xBF\xBD\xEF\xBF\xBDz", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"surrogate", "a\xED\xA0\x80z", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"cut at the end", "end\xF0\x9F\x98", "end\xEF\xBF\xBD\"", "end\xEF\xBF\xBD"},
        // Plain text is scanned eight bytes at a time: a byte to escape in any place of a word.
        {"quote last in the first word", "1234567\"89", R"(1234567\"89)", "1234567\"89"},
        {"control first in the second word", "        \x1f!", R"(        \u001f!)", "        \x1f!"},
        {"backslash after two words", "0123456789abcdef\\]", R"(0123456789abcdef\\])", "0123456789abcdef\\]"},
        {"DEL kept, then a lone byte", "0123456789abcde\x7f\x80", "abcde\x7f\xEF\xBF\xBD",
         "0123456789abcde\x7f\xEF\xBF\xBD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto record = jsonl_record_test_helpers::sample_record();
        record.message = row.message;
        const auto line = log::format_jsonl_record(record);
        EXPECT_NE(line.find(row.raw_in_line), std::string::npos) << line;
        const auto parsed = nlohmann::ordered_json::parse(line);
        EXPECT_EQ(parsed["record"]["message"], row.decoded);
    }
}

}  // namespace drovanel
