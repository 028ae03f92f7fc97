// The terminal on the real engine: a container of the test base image with real nginx and tmux and
// our terminal server, reached as the frontend reaches it, through the environment's server URL.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agents/terminal_manager/terminal_manager.hpp"
#include "core/errors/errors.hpp"
#include "core/utils/unique_fd.hpp"
#include "interfaces/messages/message_types.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_images.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/headless_browser.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/wait.hpp"

namespace drovanel {
namespace terminal_manager_itest_detail {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kAnswerLimit = std::chrono::seconds(30);

// ---- a minimal HTTP and websocket client over a plain socket ----

UniqueFd connect_to(const std::string& host, int port) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw Error("cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
    }
    return socket;
}

// Reads into `buffer` until `is_complete` holds on it or the peer closes; false after the limit.
bool read_until(int fd, std::string& buffer, const std::function<bool(const std::string&)>& is_complete) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    while (!is_complete(buffer)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[8192];
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count <= 0) return is_complete(buffer);
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
    return true;
}

struct HttpAnswer {
    int status = 0;
    std::string head;
    std::string body;
    std::vector<std::string> set_cookies;
};

HttpAnswer http_get(const std::string& host, int port, const std::string& target,
                    const std::optional<std::string>& cookie = std::nullopt) {
    const UniqueFd socket = connect_to(host, port);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (cookie) request += "Cookie: " + *cookie + "\r\n";
    request += "\r\n";
    EXPECT_EQ(::write(socket.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string text;
    read_until(socket.get(), text, [](const std::string&) { return false; });
    HttpAnswer answer;
    const std::size_t head_end = text.find("\r\n\r\n");
    answer.head = text.substr(0, head_end);
    answer.body = head_end == std::string::npos ? "" : text.substr(head_end + 4);
    if (answer.head.starts_with("HTTP/1.1 ")) answer.status = std::stoi(answer.head.substr(9, 3));
    std::istringstream lines(answer.head);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("Set-Cookie: ")) answer.set_cookies.push_back(line.substr(12));
    }
    return answer;
}

// A browser's terminal view: the websocket on /ws, its output gathered.
class TerminalView {
  public:
    TerminalView(const std::string& host, int port, const std::string& cookie)
        : socket_(connect_to(host, port)) {
        const std::string request =
            "GET /ws HTTP/1.1\r\nHost: " + host +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: tty\r\nCookie: " +
            cookie + "\r\n\r\n";
        EXPECT_EQ(::write(socket_.get(), request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        read_until(socket_.get(), raw_,
                   [](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; });
        const std::size_t end = raw_.find("\r\n\r\n");
        head_ = raw_.substr(0, end);
        raw_.erase(0, end == std::string::npos ? raw_.size() : end + 4);
    }

    const std::string& head() const { return head_; }

    // Keys typed into the terminal.
    void type(const std::string& keys) {
        const std::string payload = "0" + keys;
        std::string frame{static_cast<char>(0x82), static_cast<char>(0x80 | payload.size())};
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
        ASSERT_LT(payload.size(), 126u);
        EXPECT_EQ(::write(socket_.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }

    // Whether the terminal showed `text` within the limit.
    bool shows(const std::string& text) {
        return read_until(socket_.get(), raw_, [&](const std::string& raw) {
            return terminal_output(raw).find(text) != std::string::npos;
        });
    }

  private:
    // The terminal data ('0' messages) of the complete frames in `raw`.
    static std::string terminal_output(const std::string& raw) {
        std::string output;
        std::size_t at = 0;
        while (at + 2 <= raw.size()) {
            std::uint64_t length = static_cast<std::uint8_t>(raw[at + 1]) & 0x7F;
            std::size_t offset = 2;
            if (length == 126) {
                if (at + 4 > raw.size()) break;
                length = (std::uint64_t{static_cast<std::uint8_t>(raw[at + 2])} << 8) |
                         static_cast<std::uint8_t>(raw[at + 3]);
                offset = 4;
            } else if (length == 127) {
                if (at + 10 > raw.size()) break;
                length = 0;
                for (std::size_t i = 2; i < 10; ++i)
                    length = (length << 8) | static_cast<std::uint8_t>(raw[at + i]);
                offset = 10;
            }
            if (at + offset + length > raw.size()) break;
            const std::string payload = raw.substr(at + offset, length);
            if (payload.starts_with("0")) output += payload.substr(1);
            at += offset + length;
        }
        return output;
    }

    UniqueFd socket_;
    std::string head_;
    std::string raw_;
};

// ---- the fixture ----

class TerminalOnEngine : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() { test::use_temporary_data_folder(); }
    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        container_ = std::make_unique<test::TestDockerEnvironment>(ServerPortByName{{"terminal", 80}});
    }
    DockerEnvironment& environment() { return **container_; }

    std::vector<AnyMessage> drain() {
        std::vector<AnyMessage> messages;
        while (auto message = output_.get_nowait()) messages.push_back(std::move(*message));
        return messages;
    }

    // "host", port and token of the announced URL.
    struct Address {
        std::string host;
        int port = 0;
        std::string token;
    };
    Address announced_address(const std::vector<AnyMessage>& messages) {
        Address address;
        for (const auto& message : messages) {
            if (const auto* ready = message.get_if<ServerReadyAgentMessage>()) {
                EXPECT_EQ(ready->name, "terminal");
                std::smatch parts;
                const std::regex form(R"(http://([0-9.]+):([0-9]+)\?auth=([A-Za-z0-9_-]+))");
                EXPECT_TRUE(std::regex_match(ready->url, parts, form)) << ready->url;
                address = {parts[1], std::stoi(parts[2]), parts[3]};
            }
        }
        return address;
    }

    std::string in_container(const std::string& script, bool run_as_root = false) {
        return container_->run_script(script, run_as_root, /*is_checked=*/false);
    }

    // Whether a process whose command line starts with `name` runs in the container.
    bool is_running(const std::string& name) {
        return in_container("ps -eo args | grep -c '^" + name + "'") != "0\n";
    }

    std::unique_ptr<test::TestDockerEnvironment> container_;
    Queue<AnyMessage> output_;
};

TEST_F(TerminalOnEngine, OnlyTheTokenOpensTheSharedTerminalAndStopEndsIt) {
    const auto started = std::chrono::steady_clock::now();
    TerminalManager terminal(environment(), {{"TERMINAL_TEST_SECRET", Secret("in-the-shell-only")}}, output_);
    const auto start_time = std::chrono::steady_clock::now() - started;
    const auto messages = drain();
    ASSERT_EQ(messages.size(), 1u);
    const Address address = announced_address(messages);
    ASSERT_EQ(address.token.size(), 43u);
    EXPECT_EQ(address.port, environment().server_port_by_name()->at("terminal"));
    EXPECT_TRUE(std::regex_match(terminal.tmux_session_name(), std::regex("[0-9a-f]{32}")));

    const std::string right_cookie = "ttyd_auth=" + address.token;
    std::string wrong_token = address.token;
    wrong_token[0] = wrong_token[0] == 'A' ? 'B' : 'A';
    // The token with its first letter in the other case: a match that ignores case lets it in.
    std::string other_case = address.token;
    const auto letter = std::ranges::find_if(other_case, [](unsigned char c) { return std::isalpha(c); });
    ASSERT_NE(letter, other_case.end());
    *letter = static_cast<char>(std::islower(static_cast<unsigned char>(*letter))
                                    ? std::toupper(static_cast<unsigned char>(*letter))
                                    : std::tolower(static_cast<unsigned char>(*letter)));
    struct Case {
        std::string name;
        std::string target;
        std::optional<std::string> cookie;
        int status;
        std::vector<std::string> set_cookies;
    };
    const std::vector<Case> cases{
        {"no token", "/", std::nullopt, 401, {}},
        {"wrong token by query", "/?auth=" + wrong_token, std::nullopt, 401, {}},
        {"wrong token by cookie", "/", "ttyd_auth=" + wrong_token, 401, {}},
        {"a letter's case changed, by query", "/?auth=" + other_case, std::nullopt, 401, {}},
        {"a letter's case changed, by cookie", "/", "ttyd_auth=" + other_case, 401, {}},
        {"empty token by query", "/?auth=", std::nullopt, 401, {}},
        {"empty token by cookie", "/", "ttyd_auth=", 401, {}},
        {"the token as a prefix", "/?auth=" + address.token + "x", std::nullopt, 401, {}},
        {"right query: the page and the cookie",
         "/?auth=" + address.token,
         std::nullopt,
         200,
         {"ttyd_auth=" + address.token + "; Path=/; HttpOnly; SameSite=Strict"}},
        {"right query beside others, wrong cookie",
         "/?x=1&auth=" + address.token,
         "ttyd_auth=" + wrong_token,
         200,
         {"ttyd_auth=" + address.token + "; Path=/; HttpOnly; SameSite=Strict"}},
        {"the cookie alone", "/", "other=1; " + right_cookie, 200, {}},
        {"ttyd's token request by cookie", "/token", right_cookie, 200, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = http_get(address.host, address.port, c.target, c.cookie);
        EXPECT_EQ(answer.status, c.status) << answer.head;
        EXPECT_EQ(answer.set_cookies, c.set_cookies);
        if (c.status == 200 && c.target != "/token") EXPECT_THAT(answer.body, HasSubstr("<html>"));
    }

    // ttyd itself listens on the container's loopback only: from outside only nginx answers.
    std::string ip = run_blocking({"docker", "inspect", "-f", "{{.NetworkSettings.IPAddress}}",
                                   container_->container_id()})
                         .stdout;
    ip = ip.substr(0, ip.find('\n'));
    EXPECT_EQ(http_get(ip, 80, "/").status, 401);
    EXPECT_THROW(connect_to(ip, TTYD_DEFAULT_PORT), Error);

    // Two views through nginx attach to one tmux session: what one types, the other shows.
    {
        TerminalView first(address.host, address.port, right_cookie);
        EXPECT_THAT(first.head(), HasSubstr("HTTP/1.1 101"));
        first.type("echo \"secret:$TERMINAL_TEST_SECRET\"\r");
        EXPECT_TRUE(first.shows("secret:in-the-shell-only"));
        TerminalView second(address.host, address.port, right_cookie);
        EXPECT_THAT(second.head(), HasSubstr("HTTP/1.1 101"));
        second.type("echo shared-$((6*7))\r");
        EXPECT_TRUE(first.shows("shared-42"));
        EXPECT_TRUE(second.shows("shared-42"));
        EXPECT_EQ(in_container("tmux list-clients -t " + terminal.tmux_session_name() + " | wc -l"), "2\n");
        EXPECT_EQ(in_container("tmux list-sessions | wc -l"), "1\n");
    }
    // The view without the token gets no terminal.
    EXPECT_THAT(TerminalView(address.host, address.port, "ttyd_auth=" + wrong_token).head(),
                HasSubstr("HTTP/1.1 401"));

    // The token is in no log; the secrets reach ttyd, for the user's shell.
    const std::string logs = in_container("cat /telvo_addons/ttyd_nginx_proxy/nginx.*.log", true);
    EXPECT_THAT(logs, HasSubstr("GET / HTTP/1.1\" 401"));
    EXPECT_THAT(logs, Not(HasSubstr(address.token)));
    // (nginx rewrites its own environment block: what it got cannot be read back from outside.)
    EXPECT_THAT(in_container("tr '\\0' '\\n' </proc/$(pgrep -o -x ttyd)/environ"),
                HasSubstr("TERMINAL_TEST_SECRET=in-the-shell-only"));

    // Bare round trips of the same engine, for the start's figure: the start costs four commands.
    const auto exec_started = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) run_blocking({"docker", "exec", container_->container_id(), "true"});
    const auto exec_time = std::chrono::steady_clock::now() - exec_started;
    std::cout << "terminal start: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(start_time).count()
              << " ms; 4 bare docker exec round trips: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(exec_time).count() << " ms\n";

    const test::LogCapture logs_of_stop;
    terminal.stop();
    terminal.stop();
    EXPECT_FALSE(is_running("nginx"));
    EXPECT_FALSE(is_running("ttyd"));
    EXPECT_THAT(in_container("tmux has-session -t " + terminal.tmux_session_name() + " 2>&1"),
                Not(::testing::IsEmpty()));
    for (const auto& record : logs_of_stop.records())
        EXPECT_LT(record.level.no, kLowPriorityLevel) << record.message;
    // Docker's proxy still takes the connection, and closes it unanswered.
    EXPECT_EQ(http_get(address.host, address.port, "/").status, 0);
}

TEST_F(TerminalOnEngine, AGoneTmuxIsNoErrorAndAMissingTtydOnlyWarns) {
    {
        TerminalManager terminal(environment(), {}, output_);
        const Address address = announced_address(drain());
        {
            TerminalView view(address.host, address.port, "ttyd_auth=" + address.token);
            view.type("echo started\r");
            ASSERT_TRUE(view.shows("started"));
        }
        // The user ended every shell: tmux has exited before the stop.
        in_container("tmux kill-server");
        ASSERT_TRUE(test::wait_until([&] { return !is_running("tmux"); }));
        const test::LogCapture logs;
        terminal.stop();
        for (const auto& record : logs.records())
            EXPECT_LT(record.level.no, kLowPriorityLevel) << record.message;
    }

    in_container("mv /usr/bin/ttyd /usr/bin/ttyd.gone", true);
    TerminalManager terminal(environment(), {}, output_);
    const auto messages = drain();
    ASSERT_EQ(messages.size(), 1u);
    const auto* warning = messages[0].get_if<WarningAgentMessage>();
    ASSERT_NE(warning, nullptr) << messages[0].object_type();
    EXPECT_EQ(warning->message, "Failed to start ttyd server");
    ASSERT_TRUE(warning->error);
    EXPECT_THAT(warning->error->as_formatted_traceback(), HasSubstr("ttyd"));
    // nginx runs all the same, and stops.
    EXPECT_TRUE(is_running("nginx"));
    terminal.stop();
    EXPECT_FALSE(is_running("nginx"));
}

TEST_F(TerminalOnEngine, ABrowserWorksTheTerminalFromTheAnnouncedAddress) {
    if (const auto missing = test::missing_browser_part()) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string_view(ci) == "true") FAIL() << *missing;
        GTEST_SKIP() << *missing;
    }
    TerminalManager terminal(environment(), {}, output_);
    const Address address = announced_address(drain());
    // A view beside the browser's: what the page types reaches the one shared session.
    TerminalView view(address.host, address.port, "ttyd_auth=" + address.token);
    const FinishedProcess run = test::run_browser_script(
        std::filesystem::path(DROVANEL_TERMINAL_TESTDATA) / "terminal_in_browser.js",
        {{"url", "http://" + address.host + ":" + std::to_string(address.port) + "?auth=" + address.token},
         {"command", "echo browser-$((6*7))"},
         {"expect", "browser-42"}},
        Seconds(120.0));
    ASSERT_EQ(run.returncode, 0) << (run.is_timed_out ? "timed out\n" : "") << run.stderr << run.stdout;
    EXPECT_TRUE(view.shows("browser-42"));
    terminal.stop();
}

}  // namespace terminal_manager_itest_detail
}  // namespace drovanel
