#pragma once

// A throwaway sshd for tests: its own host key, its own authorised key and configuration in a
// temporary folder, listening on a free loopback port. Nothing of the machine's SSH set-up is read
// or changed (root's sshd needs its empty privilege-separation folder /run/sshd, made when missing).
//
// Without sshd the tests are skipped, except under CI=true, where they fail.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/processes/running_process.hpp"
#include "core/processes/ssh_connection_data.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::test {

inline constexpr std::string_view kSshdPath = "/usr/sbin/sshd";  // sshd runs only from an absolute path

inline bool is_ci() {
    const char* ci = ::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

// A loopback port nobody listens on right now.
inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Starts a server program for tests and returns once a line of its output contains `ready`.
inline std::shared_ptr<RunningProcess> start_test_server(std::vector<std::string> command,
                                                         std::string_view ready, std::string_view name) {
    auto server = run_background(std::move(command), {.shutdown_event = std::make_shared<Event>(),
                                                      .shutdown_timeout_sec = Seconds(5)});
    auto lines = server->stream_stdout_and_stderr();
    while (auto line = lines.next()) {
        if (line->line.find(ready) != std::string::npos) return server;
    }
    throw std::runtime_error(std::string(name) + " did not start: " + server->read_stderr());
}

// Stops a server `start_test_server` started, if it runs.
inline void stop_test_server(std::shared_ptr<RunningProcess>& server) {
    if (server == nullptr) return;
    server->shutdown_event()->set();
    try {
        server->wait(Seconds(10));
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): stopped by signal
    }
    server.reset();
}

class SshServer {
  public:
    SshServer() : port_(free_loopback_port()) {
        const auto& dir = folder_.path();
        for (const char* key : {"host_key", "client_key"}) {
            run_blocking(
                {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", (dir / key).string()});
        }
        std::filesystem::copy_file(dir / "client_key.pub", dir / "authorized_keys");
        std::filesystem::create_directory(dir / "home");
        std::ofstream config(dir / "sshd_config");
        config << "ListenAddress 127.0.0.1\n"
               << "HostKey " << (dir / "host_key").string() << "\n"
               << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
               << "PidFile " << (dir / "sshd.pid").string()
               << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
               << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
               << "MaxStartups 100\nMaxSessions 100\n"
               // The login shell reads start-up files from HOME: the machine user's (root's) may run
               // slow or locking tools on every login, so sessions get an empty home of their own.
               << "SetEnv HOME=" << (dir / "home").string()
               << "\n"
               // The lightest key exchange: the tests open many connections on a busy machine.
               << "KexAlgorithms curve25519-sha256\n";
    }
    ~SshServer() { stop(); }
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // Whether this machine has sshd (the caller skips, or fails under CI, when not).
    static bool is_available() { return std::filesystem::exists(kSshdPath); }

    // Starts listening on the server's port; returns once it accepts connections.
    void start() {
        if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
        sshd_ = start_test_server({std::string(kSshdPath), "-D", "-e", "-f",
                                   (folder_.path() / "sshd_config").string(), "-p", std::to_string(port_)},
                                  "Server listening on", "sshd");
    }

    // Stops listening and cuts every open connection (the commands they started keep running).
    void stop() {
        if (sshd_ == nullptr) return;
        std::ifstream pid_file(folder_.path() / "sshd.pid");
        int listener = 0;
        if (pid_file >> listener && listener > 0) kill_children(listener);
        stop_test_server(sshd_);
    }

    SSHConnectionData connection() const {
        return {.host = "127.0.0.1",
                .port = port_,
                .user = user_name(),
                .keyfile = folder_.path() / "client_key"};
    }
    int port() const { return port_; }

  private:
    static std::string user_name() {
        const passwd* entry = ::getpwuid(::geteuid());
        return entry != nullptr ? entry->pw_name : "root";
    }

    // The per-connection sshd processes below the listener.
    static void kill_children(int parent) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // Read with read(2): a process ending meanwhile fails the read with ESRCH, which a
            // std::ifstream turns into an exception (and this runs in destructors).
            std::string text(4096, '\0');
            const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const auto count = ::read(fd, text.data(), text.size());
            ::close(fd);
            if (count <= 0) continue;
            text.resize(static_cast<std::size_t>(count));
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            char state = 0;
            int ppid = 0;
            rest >> state >> ppid;
            if (ppid == parent) ::kill(std::stoi(name), SIGKILL);
        }
    }

    TempDir folder_;
    int port_;
    std::shared_ptr<RunningProcess> sshd_;
};

// Base of tests that need a throwaway sshd: skips without one, fails under CI=true.
class SshServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SshServer::is_available()) {
            if (is_ci())
                FAIL() << "no sshd at " << kSshdPath << " (scripts/install-deps.sh installs openssh-server)";
            GTEST_SKIP() << "no sshd at " << kSshdPath;
        }
        server_ = std::make_unique<SshServer>();
        server_->start();
    }

    std::unique_ptr<SshServer> server_;
};

}  // namespace drovanel::test
