#include "task_runs/setup/git_url.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace drovanel {
namespace git_url_test_detail {

TEST(SanitizeGitUrlRobust, LeavesNoCredentialsAndNoneForWhatHasNoHost) {
    struct Row {
        std::optional<std::string> url;
        std::optional<std::string> sanitized;
    };
    const Row rows[] = {
        {"git@github.com:owner/repo.git", "https://github.com/owner/repo"},
        {"git@gitlab.example.com:group/sub/repo", "https://gitlab.example.com/group/sub/repo"},
        {"git@host-without-path", std::nullopt},
        {"ssh://git@example.com:2222/owner/repo.git", "https://example.com:2222/owner/repo"},
        {"ssh://example.com/repo.git", "https://example.com/repo"},
        {"ssh://user@example.com", std::nullopt},
        {"https://user:s3cret@GitHub.com:8443/owner/repo.git", "https://github.com:8443/owner/repo.git"},
        {"https://oauth2:glpat-token@gitlab.com/group/repo.git?x=1#top",
         "https://gitlab.com/group/repo.git?x=1#top"},
        {"HTTP://Example.COM/Path", "http://example.com/Path"},
        {"https://user@[2001:DB8::1]:8080/repo.git", "https://[2001:db8::1]:8080/repo.git"},
        {"https://[::1]/repo", "https://[::1]/repo"},
        {"https://[::1/repo", std::nullopt},
        {"https://host:notaport/repo", std::nullopt},
        {"https://host:70000/repo", std::nullopt},
        {"file:///home/me/my repo", "file:///home/me/my repo"},
        {"  https://example.com/r \n", "https://example.com/r"},
        {"not a url at all", std::nullopt},
        {"/home/me/repo", std::nullopt},
        {"https://", std::nullopt},
        {"https://user:pw@/repo", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url.value_or("<none>"));
        EXPECT_EQ(sanitize_git_url_robust(row.url), row.sanitized);
    }
}

}  // namespace git_url_test_detail
}  // namespace drovanel
