#include <chrono>
#include <cstdlib>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/async/bridges.hpp"
#include "core/async/stackframe_server.hpp"
#include "core/async/task.hpp"
#include "core/async/utilities.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {

namespace stackframe_server_itest_detail {

using boost::asio::awaitable;
using boost::asio::ip::tcp;

// Sends `request` to the loopback port and returns everything the server answers before closing.
std::string send_request(int port, const std::string& request) {
    boost::asio::io_context context;
    tcp::socket socket(context);
    socket.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string answer;
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::dynamic_buffer(answer), error);
    EXPECT_EQ(error, boost::asio::error::eof);
    return answer;
}

std::string get(int port, const std::string& target = "/") {
    return send_request(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

awaitable<void> idle(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace stackframe_server_itest_detail

TEST(AsyncStackframeServer, AnswersEveryGetWithTheReportOfTheRegisteredLoops) {
    using namespace stackframe_server_itest_detail;
    AsyncLoop loop;
    loop.start("diagnosed_loop");
    auto watcher = spawn(loop, idle(std::chrono::hours(1)), "watcher");
    // The loop takes work in order: once this has run, the watcher has started.
    block_on(loop, idle(std::chrono::milliseconds(0)));
    loop.register_for_diagnostics();
    AsyncLoop unregistered;
    unregistered.start("hidden_loop");
    auto hidden = spawn(unregistered, idle(std::chrono::hours(1)), "hidden");

    testing::internal::CaptureStdout();
    auto server = AsyncStackframeServer::start({.low = 0, .high = 1});
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(printed, "Starting async stack trace server on port " + std::to_string(server->port()) +
                           ". Process pid: " + std::to_string(getpid()) + "\n");

    const std::string answer = get(server->port(), "/anything?locals=true");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << answer;
    EXPECT_NE(answer.find("\r\nContent-type: text/plain\r\n"), std::string::npos) << answer;
    const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.rfind("Process " + std::to_string(getpid()) + ": ", 0), 0U) << body;
    EXPECT_NE(body.find("Task watcher:\n  State: RUNNING"), std::string::npos) << body;
    EXPECT_EQ(body.find("hidden"), std::string::npos) << body;

    // Other methods and broken requests are refused; the server goes on serving.
    EXPECT_EQ(send_request(server->port(), "POST / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 501", 0), 0U);
    EXPECT_EQ(send_request(server->port(), "nonsense\r\n\r\n").rfind("HTTP/1.1 400", 0), 0U);
    EXPECT_EQ(get(server->port()).rfind("HTTP/1.1 200 OK", 0), 0U);

    watcher.cancel();
    hidden.cancel();
}

TEST(AsyncStackframeServer, GoesOnWithoutAServerWhenNoPortIsFree) {
    using stackframe_server_itest_detail::tcp;
    boost::asio::io_context context;
    tcp::acceptor busy(context, {boost::asio::ip::address_v4::loopback(), 0});
    const int port = busy.local_endpoint().port();

    test::LogCapture capture;
    EXPECT_EQ(AsyncStackframeServer::start({.low = port, .high = port + 1}), nullptr);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message,
              "Could not find an open port to start the async stack trace server, continuing without it.");
    EXPECT_EQ(records[0].level.no, log::kInfo.no);
}

TEST(WrappedEventLoopRun, ServesTheMainLoopWhileMainRuns) {
    using namespace stackframe_server_itest_detail;
    // A bad setting fails the start and leaves the next call free to try again.
    setenv("ASYNC_STACKFRAME_SERVER_PORT", "abc", 1);
    EXPECT_THROW(run_async_stackframe_server(), ValueError);
    EXPECT_EQ(async_stackframe_server_port(), std::nullopt);

    setenv("ASYNC_STACKFRAME_SERVER_PORT", "0", 1);
    auto fetch_report = make_async([] { return get(*async_stackframe_server_port()); });
    auto main = [&]() -> awaitable<std::string> {
        auto helper = spawn(idle(std::chrono::hours(1)), "helper");
        const std::string report = co_await fetch_report();
        helper.cancel();
        co_return report;
    };
    testing::internal::CaptureStdout();
    const std::string report = wrapped_event_loop_run(main());
    testing::internal::GetCapturedStdout();
    unsetenv("ASYNC_STACKFRAME_SERVER_PORT");
    EXPECT_NE(report.find("Task main:"), std::string::npos) << report;
    EXPECT_NE(report.find("Task helper:"), std::string::npos) << report;

    // Once per process: the running server stays.
    const auto port = async_stackframe_server_port();
    ASSERT_TRUE(port.has_value());
    run_async_stackframe_server();
    EXPECT_EQ(async_stackframe_server_port(), port);
    // The loop left the report with `wrapped_event_loop_run`.
    EXPECT_EQ(get(*port).find("Task main:"), std::string::npos);
}

}  // namespace drovanel
