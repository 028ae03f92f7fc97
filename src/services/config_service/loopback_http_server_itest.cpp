// The loopback server under a shortage of descriptors, with a real client socket.

#include <cerrno>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/concurrency/concurrency_group.hpp"
#include "services/config_service/loopback_http_server.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Takes every free descriptor below a lowered soft limit, as a burst of connections would, until
// destroyed.
class DescriptorsUsedUp {
  public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        while (true) {
            const int taken = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (taken < 0) break;
            taken_.push_back(taken);
        }
    }
    ~DescriptorsUsedUp() {
        for (const int taken : taken_) ::close(taken);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

}  // namespace

TEST(LoopbackHttpServer, AcceptFailingForWantOfDescriptorsPausesTheServerInsteadOfEndingIt) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // UndefinedBehaviorSanitizer checks a dynamic type through a pipe of its own: with no descriptor
    // left, every such check fails (and no suppression applies, as the type cannot be read). CI
    // runs this test under ThreadSanitizer instead.
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
#endif
#endif
    test::LogCapture log;
    LoopbackHttpServer server(
        [](const LoopbackRequest& request) { return LoopbackReply{.body = request.target}; });
    ConcurrencyGroup group("loopback_server_itest");
    group.run([&](ConcurrencyGroup& threads) {
        threads.start_new_thread([&] { server.run(); }, {.name = "loopback_server"});
        struct StopAtEnd {
            LoopbackHttpServer& server;
            ~StopAtEnd() { server.stop(); }
        } stop_at_end{server};

        // The client's socket exists before the shortage; connecting takes no new descriptor.
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        const timeval receive_timeout{.tv_sec = 20, .tv_usec = 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        {
            const DescriptorsUsedUp shortage;
            ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            const std::string request = "GET /after HTTP/1.1\r\nHost: localhost\r\n\r\n";
            ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(request.size()));
            ASSERT_TRUE(log.wait_for_message("cannot accept a connection", std::chrono::seconds(20)));
        }

        // Descriptors are free again: the connection waiting in the queue is served.
        std::string reply;
        char buffer[4096];
        ssize_t count = 0;
        while ((count = ::recv(client, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, count);
        ::close(client);
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
        EXPECT_THAT(reply, HasSubstr("\r\n\r\n/after"));
        EXPECT_FALSE(server.is_stopping());
    });
}

}  // namespace drovanel
