#include "test_support/held_console_log.hpp"

#include <atomic>
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace drovanel::test {
namespace held_console_log_test {

const std::int64_t kOurProcess = ::getpid();

// What the sink wrote to its stream.
struct Stream {
    Stream() : file(std::tmpfile()) {}
    ~Stream() { std::fclose(file); }
    std::string text() const {
        std::fflush(file);
        std::rewind(file);
        std::string read;
        char buffer[4096];
        while (const auto count = std::fread(buffer, 1, sizeof(buffer), file)) read.append(buffer, count);
        return read;
    }
    std::FILE* file;
};

// A record whose message counts how often it was worked out.
log::Record record(std::string text, std::atomic<int>& made, std::int64_t process_id = kOurProcess) {
    log::Record result;
    result.level = log::kError;
    result.location = {"held_console_log_test.cpp", "record", 1};
    result.process_id = process_id;
    result.message = DeferredText::deferred([text = std::move(text), &made] {
        ++made;
        return text;
    });
    return result;
}

}  // namespace held_console_log_test

TEST(HeldConsoleSink, WritesATestsRecordsOnlyWhenItFails) {
    using held_console_log_test::record;
    struct Row {
        const char* name;
        bool is_failed;
        std::vector<std::string> written;  // in this order
        int made;
    };
    const std::vector<Row> rows = {
        {"passing", false, {"before", "other process", "after"}, 3},
        {"failed",
         true,
         {"before", "other process", "--- Log of the failed test Suite.Row: 2 records ---", "first", "second",
          "after"},
         5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        held_console_log_test::Stream stream;
        std::atomic<int> made{0};
        HeldConsoleSink sink(stream.file, held_console_log_test::kOurProcess, 10);
        sink.write(record("before", made));  // outside a test: as it comes
        sink.start_test("Suite.Row");
        sink.write(record("first", made));
        sink.write(record("other process", made, held_console_log_test::kOurProcess + 1));
        sink.write(record("second", made));
        sink.end_test(row.is_failed);
        sink.stop_holding();
        sink.write(record("after", made));

        const auto text = stream.text();
        std::size_t at = 0;
        for (const auto& expected : row.written) {
            const auto found = text.find(expected, at);
            ASSERT_NE(found, std::string::npos) << expected << " in\n" << text;
            at = found + expected.size();
        }
        if (!row.is_failed) {
            EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("first"))) << text;
        }
        EXPECT_EQ(made, row.made);  // a held record that is dropped is never worked out
    }
}

TEST(HeldConsoleSink, KeepsTheLastRecordsOfALongLogAndSaysHowManyWentBefore) {
    held_console_log_test::Stream stream;
    std::atomic<int> made{0};
    HeldConsoleSink sink(stream.file, held_console_log_test::kOurProcess, 2);
    sink.start_test("Suite.Long");
    for (const char* text : {"one", "two", "three"}) sink.write(held_console_log_test::record(text, made));
    sink.write_held_now("the process exits");

    const auto text = stream.text();
    EXPECT_THAT(
        text, ::testing::HasSubstr(
                  "--- Log of the test Suite.Long (the process exits): 3 records, the first 1 dropped ---"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("one")));
    EXPECT_THAT(text, ::testing::ContainsRegex("two(.|\n)*three"));
}

}  // namespace drovanel::test
