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
        {"slash in the password", "https://u:SE/CRET@host/x", "https://[redacted]@host/x"},
        {"question mark in the password", "push https://u:SE?CRET@host/x now",
         "push https://[redacted]@host/x now"},
        {"hash in the password", "https://u:SE#CRET@host", "https://[redacted]@host"},
        {"port and an at sign in the path", "https://host:8443/lib@v2.git", "https://host:8443/lib@v2.git"},
        {"scp-style with a password", "clone user:SECRET@host:org/r.git", "clone [redacted]@host:org/r.git"},
        {"scp-style with a slash in the password", "user:SE/CRET@host:org/r.git",
         "[redacted]@host:org/r.git"},
        {"scp-style with an at sign in the path", "'user:pw@host:org/lib@v2.git'",
         "'[redacted]@host:org/lib@v2.git'"},
        {"scp-style of the user git", "git@github.example:org/r.git", "git@github.example:org/r.git"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(redact_url_credentials(row.text), row.expected);
    }
}

}  // namespace drovanel::http::client_test
