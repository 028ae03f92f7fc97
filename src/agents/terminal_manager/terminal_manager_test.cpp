// The announced terminal address: the token joins whatever query the environment's URL has.

#include "agents/terminal_manager/terminal_manager.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel {
namespace terminal_manager_test_detail {

using terminal_manager_detail::with_auth_parameter;

TEST(TerminalUrl, TheTokenJoinsTheQueryTheUrlHas) {
    struct Case {
        std::string name;
        std::string url;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"no query", "http://127.0.0.1:49153", "http://127.0.0.1:49153?auth=T0k-_"},
        {"a path, no query", "https://sandbox.example.invalid/term/",
         "https://sandbox.example.invalid/term/?auth=T0k-_"},
        {"a query is kept in order", "https://h.invalid/?a=1&b=x%20y",
         "https://h.invalid/?a=1&b=x%20y&auth=T0k-_"},
        {"an earlier auth goes, auth-like names stay", "http://h.invalid/?auth=old&author=me&auth",
         "http://h.invalid/?author=me&auth=T0k-_"},
        {"a fragment stays last", "http://h.invalid/p?q=1#top", "http://h.invalid/p?q=1&auth=T0k-_#top"},
        {"an empty query", "http://h.invalid/?", "http://h.invalid/?auth=T0k-_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with_auth_parameter(c.url, "T0k-_"), c.expected);
    }
}

}  // namespace terminal_manager_test_detail
}  // namespace drovanel
