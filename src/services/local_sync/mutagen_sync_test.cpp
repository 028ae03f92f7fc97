#include "services/local_sync/mutagen_sync.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/errors.hpp"

namespace drovanel {

TEST(MutagenSyncTest, RemoteUrlsBecomeUnisonRoots) {
    struct Row {
        std::string url;
        std::optional<std::string> root;
    };
    const std::vector<Row> rows = {
        {"drovanel@127.0.0.1:32768:/code", "ssh://drovanel@127.0.0.1:32768//code"},
        {"drovanel@[::1]:2222:/code", "ssh://drovanel@[::1]:2222//code"},
        {"drovanel@::1:2222:/code", "ssh://drovanel@[::1]:2222//code"},
        {"drovanel@localhost:22:/code/sub dir", "ssh://drovanel@localhost:22//code/sub dir"},
        {"127.0.0.1:22:/code", std::nullopt},
        {"drovanel@127.0.0.1:/code", std::nullopt},
        {"drovanel@127.0.0.1:port:/code", std::nullopt},
        {"drovanel@127.0.0.1:22:code", std::nullopt},
        {"drovanel@:22:/code", std::nullopt},
        {"drovanel@host name:22:/code", std::nullopt},
        {"drovanel@127.0.0.1:22:/code\nroot = /", std::nullopt},
        {"-oProxyCommand=x@127.0.0.1:22:/code", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        if (row.root) {
            EXPECT_EQ(parse_remote_mutagen_url(row.url).unison_root(), *row.root);
        } else {
            EXPECT_THROW(parse_remote_mutagen_url(row.url), ValueError);
        }
    }
}

TEST(MutagenSyncTest, GitIgnoredNamesBecomeLiteralUnisonPaths) {
    using namespace std::string_literals;
    const std::string output =
        "!! build.log\0!! cache/\0?? new.txt\0R  renamed.txt\0!! not-ignored-source\0"
        "!! st*r[1]{a,b}\\x\0!! line\nbreak\0!! caf\xC3\xA9 it's.txt\0"s;
    EXPECT_EQ(parse_git_ignored_porcelain(output),
              (std::vector<std::string>{"Path build.log", "Path cache", "Path st\\*r\\[1\\]\\{a\\,b\\}\\\\x",
                                        "Path caf\xC3\xA9 it's.txt"}));
}

}  // namespace drovanel
