#include "core/http/http_client.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel::http::client_test {

TEST(RedactUrlCredentials, HidesTheUserPartOfEveryUrl) {
    struct Row {
        std::string name;
        std::string text;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"user and password", "https://ab:cd@host.example/x", "https://[redacted]@host.example/x"},
        {"user only", "see git+ssh://token@github.example:22/repo.git now",
         "see git+ssh://[redacted]@github.example:22/repo.git now"},
        {"password holding @", "http://u:p@ss@h/", "http://[redacted]@h/"},
        {"two urls", "a http://x:y@h1 b https://z@h2/p", "a http://[redacted]@h1 b https://[redacted]@h2/p"},
        {"no credentials", "https://host/path?mail=a@b", "https://host/path?mail=a@b"},
        {"e-mail after a url", "https://host/ then me@example.com", "https://host/ then me@example.com"},
        {"not a url", "user:pass@host", "user:pass@host"},
        {"quoted in json", R"({"url":"https://k:s@h/1"})", R"({"url":"https://[redacted]@h/1"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(redact_url_credentials(row.text), row.expected);
    }
}

}  // namespace drovanel::http::client_test
