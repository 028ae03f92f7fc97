#include "core/reporting/sentry_event.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/models/json.hpp"

namespace drovanel::reporting::sentry_event_test {

TEST(Dsn, ParsesTheStandardFormAndNamesItsEndpoint) {
    struct Row {
        std::string name;
        std::string text;
        std::string envelope_url;
        std::string key;
    };
    const std::vector<Row> rows = {
        {"plain", "https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/42",
         "https://o1.ingest.example.io/api/42/envelope/", "0123456789abcdef0123456789abcdef"},
        {"port and path", "http://abc@127.0.0.1:8080/prefix/7",
         "http://127.0.0.1:8080/prefix/api/7/envelope/", "abc"},
        {"old secret part dropped", "https://pub:sec@host/3/", "https://host/api/3/envelope/", "pub"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Dsn dsn = Dsn::parse(row.text);
        EXPECT_EQ(dsn.envelope_url(), row.envelope_url);
        EXPECT_EQ(dsn.public_key, row.key);
        EXPECT_NE(dsn.auth_header().find("sentry_key=" + row.key), std::string::npos);
    }
}

TEST(Dsn, RefusesTextThatIsNoDsnWithoutShowingTheKey) {
    const std::vector<std::string> rows = {
        "",
        "host/1",
        "ftp://key@host/1",
        "https://host/1",
        "https://secretkey@host",
        "https://secretkey@host/abc",
    };
    for (const std::string& text : rows) {
        SCOPED_TRACE(text);
        try {
            Dsn::parse(text);
            ADD_FAILURE() << "parsed";
        } catch (const ValueError& error) {
            EXPECT_EQ(std::string(error.what()).find("secretkey"), std::string::npos) << error.what();
        }
    }
}

TEST(Envelope, CarriesTheReportThenEachAttachmentWithItsLength) {
    Event event = make_event();
    event["message"] = "line one\nline two";
    const Envelope envelope = Envelope::from_event(
        event, {{"traceback_with_variables.txt", "tb\nwith lines"}, {"empty.bin", "", "x"}});
    const std::string text = envelope.serialize();

    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    const auto header = json::Json::parse(lines[0]);
    EXPECT_EQ(header["event_id"], event["event_id"]);
    const auto event_header = json::Json::parse(lines[1]);
    EXPECT_EQ(event_header["type"], "event");
    EXPECT_EQ(json::Json::parse(lines[2]), event);
    EXPECT_EQ(event_header["length"], lines[2].size());
    const auto attachment_header = json::Json::parse(lines[3]);
    EXPECT_EQ(attachment_header["type"], "attachment");
    EXPECT_EQ(attachment_header["filename"], "traceback_with_variables.txt");
    EXPECT_EQ(attachment_header["length"], 13);
    EXPECT_EQ(lines[4] + "\n" + lines[5], "tb\nwith lines");
    EXPECT_EQ(json::Json::parse(lines[6])["length"], 0);
    EXPECT_EQ(event["event_id"].get<std::string>().size(), 32U);
}

}  // namespace drovanel::reporting::sentry_event_test
