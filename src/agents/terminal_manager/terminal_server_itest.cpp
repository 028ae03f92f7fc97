// The terminal server itself, on this machine: whatever it is told, it listens on loopback only
// (in a task container nginx in front of it checks the terminal's token).

#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/processes/running_process.hpp"
#include "test_support/wait.hpp"

namespace drovanel {
namespace {

// The port of "ttyd: Listening on port: N".
std::optional<int> announced_port(const std::string& stderr_text) {
    std::smatch match;
    static const std::regex line("Listening on port: ([0-9]+)");
    if (!std::regex_search(stderr_text, match, line)) return std::nullopt;
    return std::stoi(match[1]);
}

// The local addresses (as the kernel's table writes them: 0100007F is 127.0.0.1) of the listening
// TCP sockets on `port`, IPv4 and IPv6.
std::vector<std::string> listening_addresses(int port) {
    std::vector<std::string> addresses;
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (state == "0A" && local.substr(colon + 1) == port_hex)
                addresses.push_back(local.substr(0, colon));
        }
    }
    return addresses;
}

TEST(TerminalServer, ListensOnLoopbackOnlyWithOrWithoutAnInterface) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases{{"no interface given", {}}, {"the loopback interface", {"-i", "lo"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> command{DROVANEL_TTYD_PATH, "-p", "0"};
        command.insert(command.end(), c.options.begin(), c.options.end());
        command.emplace_back("cat");
        const auto server = run_background(command, {.is_checked = false});
        std::optional<int> port;
        ASSERT_TRUE(test::wait_until([&] {
            return (port = announced_port(server->read_stderr())).has_value();
        })) << server->read_stderr();
        EXPECT_EQ(listening_addresses(*port), std::vector<std::string>{"0100007F"});
        server->terminate();
    }
}

}  // namespace
}  // namespace drovanel
