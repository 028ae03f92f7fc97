#include "core/async/stackframe_server.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/version.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "core/async/stack_report.hpp"
#include "core/log/log_exception.hpp"
#include "core/threads/observable_thread.hpp"

namespace drovanel {

namespace stackframe_server_detail {

using boost::asio::ip::tcp;

constexpr std::size_t kMaxRequestHeadSize = 16 * 1024;

std::string read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string executable_path() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("unknown") : path.string();
}

std::string command_line() {
    std::string arguments = read_file("/proc/self/cmdline");
    while (!arguments.empty() && arguments.back() == '\0') {
        arguments.pop_back();
    }
    std::replace(arguments.begin(), arguments.end(), '\0', ' ');
    return arguments;
}

std::string response(std::string_view status, std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, body.size(), body);
}

// One request per connection: the head is read, the answer written, the connection closed.
boost::asio::awaitable<void> serve(tcp::socket socket) {
    std::string head;
    boost::system::error_code error;
    co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(head, kMaxRequestHeadSize),
                                           "\r\n\r\n",
                                           boost::asio::redirect_error(boost::asio::use_awaitable, error));
    if (error) {
        // The client went away, or sent more than a request head.
        co_return;
    }
    const std::string_view request_line = std::string_view(head).substr(0, head.find("\r\n"));
    const auto first_blank = request_line.find(' ');
    const auto method = request_line.substr(0, first_blank);
    std::string answer;
    if (first_blank == std::string_view::npos ||
        request_line.find(' ', first_blank + 1) == std::string_view::npos) {
        answer = response("400 Bad Request", "Bad request\n");
    } else if (method != "GET") {
        answer = response("501 Not Implemented", "Unsupported method\n");
    } else {
        try {
            answer = response("200 OK", async_stackframe_report_text());
        } catch (...) {
            log_exception(std::current_exception(), "exception in AsyncTaskStacksHandler");
            throw;
        }
    }
    co_await boost::asio::async_write(socket, boost::asio::buffer(answer),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, error));
    socket.shutdown(tcp::socket::shutdown_both, error);
}

boost::asio::awaitable<void> accept_connections(tcp::acceptor& acceptor) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
        // A failing request is logged by `serve` and ends only its own connection.
        boost::asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), boost::asio::detached);
    }
}

std::optional<int> parse_port(std::string text) {
    const auto first = text.find_first_not_of(" \t\n");
    const auto last = text.find_last_not_of(" \t\n");
    if (first == std::string::npos) {
        return std::nullopt;
    }
    text = text.substr(first, last - first + 1);
    int value = 0;
    const auto* begin = text.data() + (text.front() == '+' ? 1 : 0);
    const auto* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || rest != end) {
        return std::nullopt;
    }
    return value;
}

struct ProcessServer {
    std::mutex mutex;
    bool is_started = false;
    std::unique_ptr<AsyncStackframeServer> server;
};

ProcessServer& process_server() {
    // Destroyed at exit: the server stops and its thread is joined.
    static ProcessServer instance;
    return instance;
}

}  // namespace stackframe_server_detail

struct AsyncStackframeServer::Impl {
    boost::asio::io_context context{1};
    stackframe_server_detail::tcp::acceptor acceptor{context};
    int port = 0;
    std::unique_ptr<ObservableThread> thread;
};

StackframeServerPorts stackframe_server_ports_from_environment() {
    const std::string variable(kStackframeServerPortVariable);
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr) {
        return {};
    }
    const auto port = stackframe_server_detail::parse_port(value);
    if (!port.has_value()) {
        log::error("ASYNC_STACKFRAME_SERVER_PORT is not an integer: {}", value);
        throw ValueError(fmt::format("ASYNC_STACKFRAME_SERVER_PORT is not an integer: {}", value));
    }
    if (*port < 0 || *port > 65535) {
        throw ValueError(fmt::format("ASYNC_STACKFRAME_SERVER_PORT is not a port number: {}", *port));
    }
    return {.low = *port, .high = *port + 1};
}

std::unique_ptr<AsyncStackframeServer> AsyncStackframeServer::start(StackframeServerPorts ports) {
    using stackframe_server_detail::tcp;
    auto impl = std::make_unique<Impl>();
    bool is_bound = false;
    for (int port = ports.low; port < ports.high && !is_bound; ++port) {
        boost::system::error_code error;
        impl->acceptor.open(tcp::v4(), error);
        if (!error) {
            impl->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        }
        if (!error) {
            impl->acceptor.bind({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
                                error);
        }
        if (!error) {
            impl->acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
        }
        if (error) {
            boost::system::error_code ignored;
            impl->acceptor.close(ignored);
        } else {
            is_bound = true;
        }
    }
    if (!is_bound) {
        log::info(
            "Could not find an open port to start the async stack trace server, continuing without it.");
        return nullptr;
    }
    impl->port = impl->acceptor.local_endpoint().port();
    std::fputs(
        fmt::format("Starting async stack trace server on port {}. Process pid: {}\n", impl->port, getpid())
            .c_str(),
        stdout);
    std::fflush(stdout);

    boost::asio::co_spawn(impl->context, stackframe_server_detail::accept_connections(impl->acceptor),
                          [](const std::exception_ptr& failure) {
                              if (failure) {
                                  std::rethrow_exception(failure);
                              }
                          });
    // (Seam: like the loops' threads, this one becomes a strand of a concurrency group once groups own
    // every thread; today the server owns it and joins it.)
    auto* raw = impl.get();
    impl->thread = std::make_unique<ObservableThread>(
        [raw] {
            try {
                raw->context.run();
            } catch (...) {
                log_exception(std::current_exception(), "exception in run_async_stackframe_server_thread");
                throw;
            }
        },
        ObservableThreadOptions{.name = "async_stackframe_server",
                                .target_name = "run_async_stackframe_server_thread",
                                .daemon = false});
    impl->thread->start();
    return std::unique_ptr<AsyncStackframeServer>(new AsyncStackframeServer(std::move(impl)));
}

AsyncStackframeServer::AsyncStackframeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsyncStackframeServer::~AsyncStackframeServer() {
    impl_->context.stop();
    try {
        impl_->thread->join();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the thread logged its own failure
    }
}

int AsyncStackframeServer::port() const {
    return impl_->port;
}

std::string async_stackframe_report_text() {
    const std::string executable = stackframe_server_detail::executable_path();
    std::string text =
        fmt::format("Process {}: {} {}\n", getpid(), executable, stackframe_server_detail::command_line());
    text += fmt::format("C++ (compiler {}, Boost {}) {}\n\n", __VERSION__, BOOST_LIB_VERSION, executable);
    AsyncLoop::for_each_registered_loop([&text](AsyncLoop& loop) {
        for (const auto& piece : get_all_async_task_stacks(0, &loop)) {
            text += piece;
        }
    });
    return text;
}

void run_async_stackframe_server() {
    auto& process = stackframe_server_detail::process_server();
    const std::lock_guard lock(process.mutex);
    if (process.is_started) {
        return;
    }
    const auto ports = stackframe_server_ports_from_environment();
    process.is_started = true;
    process.server = AsyncStackframeServer::start(ports);
}

std::optional<int> async_stackframe_server_port() {
    auto& process = stackframe_server_detail::process_server();
    const std::lock_guard lock(process.mutex);
    if (process.server == nullptr) {
        return std::nullopt;
    }
    return process.server->port();
}

void run_async_stackframe_server_for_loop(AsyncLoop& event_loop) {
    event_loop.register_for_diagnostics();
    run_async_stackframe_server();
}

}  // namespace drovanel
