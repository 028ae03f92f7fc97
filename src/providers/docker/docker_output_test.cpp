#include "providers/docker/docker_output.hpp"

#include <gtest/gtest.h>

namespace drovanel {
namespace {

constexpr std::string_view kTag = "0123456789abcdef0123456789abcdef";

TEST(ProcessTagLine, GivesThePidOnlyForTheTagOfThisCommand) {
    struct Case {
        std::string name;
        std::string line;
        std::optional<int> pid;
    };
    const std::string tag(kTag);
    const std::vector<Case> cases{
        {"tag line", "42:DROVANEL_PROCESS_TAG=" + tag + "\n", 42},
        {"blanks around it", "  7:DROVANEL_PROCESS_TAG=" + tag + " \r\n", 7},
        {"another command's tag", "42:DROVANEL_PROCESS_TAG=ffffffffffffffffffffffffffffffff\n", std::nullopt},
        {"tag with a tail", "42:DROVANEL_PROCESS_TAG=" + tag + "x\n", std::nullopt},
        {"docker's refusal", "Error response from daemon: Container abc is not running\n", std::nullopt},
        {"no pid", ":DROVANEL_PROCESS_TAG=" + tag, std::nullopt},
        {"pid zero", "0:DROVANEL_PROCESS_TAG=" + tag, std::nullopt},
        {"negative pid", "-3:DROVANEL_PROCESS_TAG=" + tag, std::nullopt},
        {"pid beyond int", "99999999999:DROVANEL_PROCESS_TAG=" + tag, std::nullopt},
        {"text before the pid", "pid 42:DROVANEL_PROCESS_TAG=" + tag, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_process_tag_line(row.line, kTag), row.pid);
    }
}

TEST(ExecRefusal, IsToldFromDockersOwnTexts) {
    struct Case {
        std::string name;
        std::string line;
        ExecRefusal refusal;
    };
    const std::vector<Case> cases{
        {"paused",
         "Error response from daemon: Container 3f2a is paused, unpause the container before exec \n",
         ExecRefusal::PAUSED},
        {"stopped", "Error response from daemon: Container 3f2a is not running\n", ExecRefusal::NOT_RUNNING},
        {"gone", "Error response from daemon: No such container: 3f2a\n", ExecRefusal::OTHER},
        {"not from the daemon", "Container 3f2a is not running\n", ExecRefusal::OTHER},
        {"runtime failure", "OCI runtime exec failed: exec failed: unable to start container process\n",
         ExecRefusal::OTHER},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(classify_exec_refusal(row.line), row.refusal);
    }
}

TEST(LayerSize, IsTheSizeOfTheLineNamingTheImage) {
    const std::string image = "sha256:aa11";
    struct Case {
        std::string name;
        std::string history;
        std::optional<std::int64_t> size;
    };
    const std::vector<Case> cases{
        {"top layer first", "sha256:aa11: 52428800\n<missing>: 7\n", 52428800},
        {"further down", "sha256:bb22: 5\nsha256:aa11: 12\n", 12},
        {"empty layer", "sha256:aa11: 0\n", 0},
        {"not listed", "sha256:bb22: 5\n<missing>: 9\n", std::nullopt},
        {"no number", "sha256:aa11: 1.2kB\n", std::nullopt},
        {"negative", "sha256:aa11: -5\n", std::nullopt},
        {"no line end", "sha256:aa11: 3", 3},
        {"empty output", "", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_layer_size(row.history, image), row.size);
    }
}

TEST(LayerSize, IsTheSizeOfTheEnginesLayerNamedLikeTheImage) {
    const std::string image = "sha256:aa11";
    struct Case {
        std::string name;
        std::string history;
        std::optional<std::int64_t> size;
    };
    const std::vector<Case> cases{
        {"top layer first", R"([{"Id":"sha256:aa11","Size":52428800},{"Id":"<missing>","Size":7}])",
         52428800},
        {"further down", R"([{"Id":"sha256:bb22","Size":5},{"Id":"sha256:aa11","Size":12}])", 12},
        {"empty layer", R"([{"Id":"sha256:aa11","Size":0}])", 0},
        {"not listed", R"([{"Id":"<missing>","Size":9}])", std::nullopt},
        {"size as text", R"([{"Id":"sha256:aa11","Size":"12"}])", std::nullopt},
        {"fractional size", R"([{"Id":"sha256:aa11","Size":1.5}])", std::nullopt},
        {"negative", R"([{"Id":"sha256:aa11","Size":-5}])", std::nullopt},
        {"no size", R"([{"Id":"sha256:aa11"}])", std::nullopt},
        {"not a list", R"({"Id":"sha256:aa11","Size":3})", std::nullopt},
        {"odd members", R"([3,"x",null,{"Id":7},{"Id":"sha256:aa11","Size":4}])", 4},
        {"not JSON", "sha256:aa11: 3", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_layer_size_json(row.history, image), row.size);
    }
}

// The command line's own choice of engine, where it needs no context resolved.
TEST(DockerEngineSocket, IsTheSocketTheCommandLineWouldReach) {
    using Text = std::optional<std::string_view>;
    struct Case {
        std::string name;
        Text docker_host, docker_context, current_context;
        std::optional<std::string> socket;
    };
    const std::vector<Case> cases{
        {"unix host", "unix:///tmp/d/docker.sock", std::nullopt, std::nullopt, "/tmp/d/docker.sock"},
        {"host beats contexts", "unix:///tmp/d.sock", "remote", "remote", "/tmp/d.sock"},
        {"tcp host", "tcp://10.0.0.5:2376", std::nullopt, std::nullopt, std::nullopt},
        {"ssh host", "ssh://user@host", std::nullopt, std::nullopt, std::nullopt},
        {"unix without path", "unix://", std::nullopt, std::nullopt, std::nullopt},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, "/var/run/docker.sock"},
        {"empty host", "", std::nullopt, std::nullopt, "/var/run/docker.sock"},
        {"default contexts", std::nullopt, "default", "default", "/var/run/docker.sock"},
        {"context variable", std::nullopt, "remote", std::nullopt, std::nullopt},
        {"configured context", std::nullopt, std::nullopt, "desktop-linux", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(docker_engine_socket(row.docker_host, row.docker_context, row.current_context), row.socket);
    }
}

TEST(DockerHost, IsTheUrlsHostOrTheLoopbackAddress) {
    struct Case {
        std::string name;
        std::string docker_host;
        std::string host;
    };
    const std::vector<Case> cases{
        {"unset", "", "127.0.0.1"},
        {"unix socket", "unix:///var/run/docker.sock", "127.0.0.1"},
        {"tcp", "tcp://192.0.2.7:2376", "192.0.2.7"},
        {"ssh with user", "ssh://me@builder.example:22", "builder.example"},
        {"upper case", "tcp://Builder.Example:2376", "builder.example"},
        {"ipv6", "tcp://[::1]:2376", "::1"},
        {"no host", "tcp://:2376", "127.0.0.1"},
        {"not a url", "localhost:2376", "127.0.0.1"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_docker_host(row.docker_host), row.host);
    }
}

TEST(Base64, DecodesWhatBase64PrintsAndNothingElse) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> bytes;
    };
    const std::vector<Case> cases{
        {"empty", "", std::string()},
        {"two pads", "YQ==\n", std::string("a")},
        {"one pad", "YWI=\n", std::string("ab")},
        {"no pad", "YWJj\n", std::string("abc")},
        {"wrapped lines", "YWJj\nZGVm\n", std::string("abcdef")},
        {"high bytes and NUL", "AP/+gA==", std::string("\0\xff\xfe\x80", 4)},
        {"missing pad", "YQ", std::nullopt},
        {"digit after pad", "YQ==YQ==", std::nullopt},
        {"three pads", "Y===", std::nullopt},
        {"foreign character", "YW-j", std::nullopt},
        {"left-over bits set", "YR==", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decode_base64(row.text), row.bytes);
    }
}

TEST(ContainerUserName, OnlyAPlainUserNameIsAccepted) {
    struct Case {
        std::string name;
        std::string user;
        bool is_plain;
    };
    const std::vector<Case> cases{
        {"default user", "drovaneluser", true},
        {"underscore, digits and dash", "_build-2", true},
        {"32 characters", std::string(32, 'a'), true},
        {"33 characters", std::string(33, 'a'), false},
        {"empty", "", false},
        {"an ssh option", "-oProxyCommand=touch /tmp/x", false},
        {"a shell command after it", "root;id", false},
        {"upper case", "Drovanel", false},
        {"leading digit", "1user", false},
        {"user and host", "root@evil", false},
        {"line end inside", "root\nid", false},
        {"NUL inside", std::string("root\0x", 6), false},
        {"non-ASCII", "us\xc3\xa9r", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_plain_user_name(row.user), row.is_plain);
    }
}

TEST(PublishedPort, IsAPortNumberOrAbsent) {
    struct Case {
        std::string name;
        std::string output;
        std::optional<int> port;
    };
    const std::vector<Case> cases{
        {"inspect output", "32768\n", 32768},
        {"highest port", "65535", 65535},
        {"no binding", "\n", std::nullopt},
        {"zero", "0\n", std::nullopt},
        {"above the range", "65536\n", std::nullopt},
        {"negative", "-1\n", std::nullopt},
        {"not a number", "<no value>\n", std::nullopt},
        {"two ports", "80 81\n", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_published_port(row.output), row.port);
    }
}

TEST(HostForPortSuffix, BracketsOnlyIpv6Addresses) {
    EXPECT_EQ(host_for_port_suffix("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(host_for_port_suffix("builder.example"), "builder.example");
    EXPECT_EQ(host_for_port_suffix("::1"), "[::1]");
    EXPECT_EQ(host_for_port_suffix("[::1]"), "[::1]");
}

}  // namespace
}  // namespace drovanel
