#pragma once

// A loopback HTTP endpoint that serves the task report of every loop registered for diagnostics
// (`AsyncLoop::register_for_diagnostics`), for developers inspecting a running process:
//
//   curl http://127.0.0.1:60000/
//
// It answers every GET with "Process {pid}: {executable} {command line}", the build's toolchain line,
// an empty line and the reports. It runs on a thread of its own, so it still answers when a loop is
// stuck. Started only when asked: `run_async_stackframe_server()` (once per process) or
// `wrapped_event_loop_run`.

#include <memory>
#include <optional>
#include <string>

#include "core/async/async_loop.hpp"

namespace drovanel {

inline constexpr int kStackframeServerPortLow = 60000;
inline constexpr int kStackframeServerPortHigh = 61000;  // excluded
inline constexpr std::string_view kStackframeServerPortVariable = "ASYNC_STACKFRAME_SERVER_PORT";

struct StackframeServerPorts {
    int low = kStackframeServerPortLow;
    int high = kStackframeServerPortHigh;  // excluded
};

// The default range, or the single port of `ASYNC_STACKFRAME_SERVER_PORT` (0: any free port). A value
// that is not an integer is logged at error level and thrown (ValueError).
StackframeServerPorts stackframe_server_ports_from_environment();

class AsyncStackframeServer {
  public:
    // Serves on the first port of [low, high) that can be bound on 127.0.0.1 and prints
    // "Starting async stack trace server on port {port}. Process pid: {pid}". When none can be bound,
    // logs that it goes on without the server and returns null.
    static std::unique_ptr<AsyncStackframeServer> start(StackframeServerPorts ports);

    // Stops serving and joins the server's thread.
    ~AsyncStackframeServer();
    AsyncStackframeServer(const AsyncStackframeServer&) = delete;
    AsyncStackframeServer& operator=(const AsyncStackframeServer&) = delete;

    int port() const;

    struct Impl;

  private:
    explicit AsyncStackframeServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The body of an answer: the process line, the toolchain line, an empty line, then the report of
// every registered loop.
std::string async_stackframe_report_text();

// Once per process: reads the port setting and starts the server (see `AsyncStackframeServer::start`).
// A bad setting fails this call and leaves a later call free to try again.
void run_async_stackframe_server();
// The port of the process's server, once it serves.
std::optional<int> async_stackframe_server_port();
// Registers `event_loop` for diagnostics, then `run_async_stackframe_server()`.
void run_async_stackframe_server_for_loop(AsyncLoop& event_loop);

}  // namespace drovanel
