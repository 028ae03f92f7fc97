// The websocket stream's two costs, each beside a bare baseline in the same run:
//   - the first frame of a user with 1,000 tasks (each with a short conversation): the batch
//     converted into views and task updates and written as JSON, against the bare codec dump of
//     the same update already built;
//   - 1,000 small deltas fanned out to 100 clients through the connections' queues, batches,
//     conversion and the transport, against bare Beast websocket writes of the same 1,000 frames
//     (one per delta) to 100 clients.
// Run interleaved:
//   websocket_stream_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bare_beast_server.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"
#include "test_support/websocket_client.hpp"
#include "web/server/http_server.hpp"
#include "web/server/websocket.hpp"
#include "web/stream/stream_everything.hpp"
#include "web/stream/streaming_update.hpp"

namespace drovanel::websocket_stream_bench {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;

constexpr int kTasks = 1000;
constexpr int kDeltas = 1000;
constexpr int kClients = 100;
constexpr std::string_view kFinalText = "final-delta";

const ProjectID& project_id() {
    static const ProjectID id;
    return id;
}

Task make_task() {
    Task task;
    task.organization_reference = OrganizationReference("org");
    task.user_reference = UserReference("user");
    task.project_id = project_id();
    AgentTaskInputsV1 input;
    input.initial_branch = "main";
    input.git_hash = "4f2a9c1e0b7d";
    task.input_data = input;
    task.outcome = TaskState::RUNNING;
    task.current_state =
        AgentTaskStateV1{.title = "Fix the flaky reconnect test", .branch_name = "drovanel/fix"};
    return task;
}

// One turn: the prompt, its start, two answer blocks and its success.
void add_turn(const TaskID& task_id, std::vector<std::pair<AnyMessage, TaskID>>& messages) {
    ChatInputUserMessage chat;
    chat.text = "Fix the flaky reconnect test: it fails about once in twenty runs on CI.";
    messages.emplace_back(chat, task_id);
    RequestStartedAgentMessage started;
    started.request_id = chat.message_id;
    messages.emplace_back(started, task_id);
    for (int i = 0; i < 2; ++i) {
        ResponseBlockAgentMessage block;
        block.content = {TextBlock{.text = "The reconnect waits on a timer that the test never advances."}};
        messages.emplace_back(block, task_id);
    }
    RequestSuccessAgentMessage success;
    success.request_id = chat.message_id;
    messages.emplace_back(success, task_id);
}

// What a new connection of a user with 1,000 tasks finds queued, and the server settings.
std::vector<StreamItem> first_batch() {
    auto container = std::make_shared<TaskMessageContainer>();
    for (int i = 0; i < kTasks; ++i) {
        container->tasks.push_back(make_task());
        add_turn(container->tasks.back().object_id, container->messages);
    }
    Project project;
    project.object_id = project_id();
    project.organization_reference = OrganizationReference("org");
    project.name = "drovanel";
    UserSettings user_settings;
    user_settings.user_reference = UserReference("user");
    std::vector<StreamItem> batch;
    batch.emplace_back(std::shared_ptr<const TaskMessageContainer>(std::move(container)));
    batch.emplace_back(CompletedTransaction{.updated_models = {user_settings, project}});
    batch.emplace_back(DrovanelSettings{});
    return batch;
}

void BM_FirstFrameOf1000Tasks(benchmark::State& state) {
    const std::vector<StreamItem> batch = first_batch();
    const DrovanelSettings settings;
    std::size_t bytes = 0;
    for (auto _ : state) {
        StreamConversionState conversion;
        const std::string frame =
            json::dump_value(conversion.convert(batch, settings), {.is_camel_case = true}).dump();
        bytes = frame.size();
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FirstFrameOf1000Tasks)->Unit(benchmark::kMillisecond);

void BM_FirstFrameBareCodecDump(benchmark::State& state) {
    const DrovanelSettings settings;
    StreamConversionState conversion;
    const StreamingUpdate update = conversion.convert(first_batch(), settings);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string frame = json::dump_value(update, {.is_camel_case = true}).dump();
        bytes = frame.size();
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FirstFrameBareCodecDump)->Unit(benchmark::kMillisecond);

// A small delta: one context summary of one task; the last of a round says so.
std::shared_ptr<const TaskMessageContainer> delta(const Task& task, int index) {
    ContextSummaryMessage summary;
    summary.content = index == kDeltas - 1 ? std::string(kFinalText) : "Summary " + std::to_string(index);
    return std::make_shared<const TaskMessageContainer>(
        TaskMessageContainer{.tasks = {task}, .messages = {{summary, task.object_id}}});
}

// The clients: each reads on its own thread and counts the rounds whose last delta it has seen.
class Clients {
  public:
    explicit Clients(int port) {
        for (int i = 0; i < kClients; ++i) {
            clients_.push_back(
                std::make_unique<test::WebsocketClient>(port, test::WebsocketCall{.target = "/ws"}));
        }
    }
    void start_reading() {
        for (auto& client : clients_) {
            readers_.emplace_back([this, client = client.get()] {
                try {
                    while (const auto text = client->read_text()) {
                        if (text->find(kFinalText) == std::string::npos) continue;
                        const std::lock_guard lock(mutex_);
                        ++finals_;
                        changed_.notify_all();
                    }
                } catch (const std::exception&) {  // the connection went at the end
                }
            });
        }
    }
    // Until every client has seen the end of `rounds` rounds.
    void wait_for_rounds(int rounds) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return finals_ >= rounds * kClients; });
    }
    void join() {
        for (auto& reader : readers_) reader.join();
    }

  private:
    std::vector<std::unique_ptr<test::WebsocketClient>> clients_;
    std::vector<std::thread> readers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int finals_ = 0;
};

void BM_FanOutThroughTheStream(benchmark::State& state) {
    static const bool is_quiet = [] { return log::remove_sink(log::kDefaultConsoleSinkId), true; }();
    benchmark::DoNotOptimize(is_quiet);
    web::WebsocketTransport transport;
    std::mutex accepted_mutex;
    std::vector<std::shared_ptr<web::WebsocketConnection>> accepted;
    web::HttpServerOptions options{.handler_threads = 4};
    options.upgrade = [&](const web::HttpRequest& request, int descriptor, std::string leftover) {
        auto connection = transport.accept(request, descriptor, std::move(leftover));
        const std::lock_guard lock(accepted_mutex);
        accepted.push_back(std::move(connection));
    };
    web::HttpServer server([](const web::HttpRequest&) { return web::HttpResponse{.status = 101}; }, options);
    ConcurrencyGroup group("websocket_stream_bench");
    group.run([&](ConcurrencyGroup& threads) {
        threads.start_new_thread([&] { server.run(threads); }, {.name = "bench_server"});
        threads.start_new_thread([&] { transport.run(); }, {.name = "bench_transport"});
        Clients clients(server.port());
        // A client's handshake is answered a moment before its connection is handed over.
        while ([&] {
            const std::lock_guard lock(accepted_mutex);
            return accepted.size() < kClients;
        }())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto session =
            web::UserSession::build(UserReference("user"), UserSettings{}, "user@example.com",
                                    OrganizationReference("org"), RequestID());
        const DrovanelSettings settings;
        auto stop = std::make_shared<Event>();
        std::vector<std::shared_ptr<StreamQueue>> queues;
        std::vector<std::thread> senders;
        for (int i = 0; i < kClients; ++i) {
            queues.push_back(std::make_shared<StreamQueue>());
            senders.emplace_back([&, queue = queues.back(), connection = accepted.at(i)] {
                StreamConversionState conversion;
                Event closed;
                web::to_websocket_stream(
                    session,
                    [&]() -> std::optional<StreamingUpdate> {
                        const auto batch = wait_for_batch(*queue, *stop, {});
                        if (batch.empty()) return StreamingUpdate{};
                        return conversion.convert(batch, settings);
                    },
                    *connection, closed);
            });
        }
        clients.start_reading();
        int rounds = 0;
        for (auto _ : state) {
            // A task of its own each round, so that its view starts afresh.
            const Task task = make_task();
            for (int i = 0; i < kDeltas; ++i) {
                const auto item = delta(task, i);
                for (const auto& queue : queues) queue->put(item);
            }
            clients.wait_for_rounds(++rounds);
        }
        stop->set();
        for (auto& sender : senders) sender.join();
        clients.join();
        server.stop();
        transport.stop();
    });
    state.SetItemsProcessed(state.iterations() * kDeltas * kClients);
}
BENCHMARK(BM_FanOutThroughTheStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FanOutBareBeastWrites(benchmark::State& state) {
    // The same frames, one per delta, as one connection's conversion makes them.
    std::vector<std::string> frames;
    {
        const Task task = make_task();
        StreamConversionState conversion;
        for (int i = 0; i < kDeltas; ++i) {
            const std::vector<StreamItem> batch{delta(task, i)};
            frames.push_back(json::dump_value(conversion.convert(batch, {}), {.is_camel_case = true}).dump());
        }
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> streams;
    bench::BareBeastServer server([&](tcp::socket& socket) {
        auto stream = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
        beast::error_code error;
        stream->accept(error);
        if (error) return;
        const std::lock_guard lock(mutex);
        streams.push_back(std::move(stream));
        changed.notify_all();
    });
    Clients clients(server.port());
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return streams.size() == kClients; });
    }
    // One writer per connection, as the stream has one sender per connection.
    int round = 0;
    bool is_done = false;
    std::vector<std::thread> writers;
    for (auto& stream : streams) {
        writers.emplace_back([&, ws = stream.get()] {
            int written = 0;
            while (true) {
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return is_done || round > written; });
                    if (is_done) break;
                }
                beast::error_code error;
                ws->text(true);
                for (const auto& frame : frames) ws->write(boost::asio::buffer(frame), error);
                ++written;
            }
            beast::error_code ignored;
            ws->close(websocket::close_code::going_away, ignored);
        });
    }
    clients.start_reading();
    int rounds = 0;
    for (auto _ : state) {
        {
            const std::lock_guard lock(mutex);
            ++round;
        }
        changed.notify_all();
        clients.wait_for_rounds(++rounds);
    }
    {
        const std::lock_guard lock(mutex);
        is_done = true;
    }
    changed.notify_all();
    for (auto& writer : writers) writer.join();
    clients.join();
    // Before the server: the streams' sockets belong to its I/O context.
    streams.clear();
    state.SetItemsProcessed(state.iterations() * kDeltas * kClients);
}
BENCHMARK(BM_FanOutBareBeastWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace drovanel::websocket_stream_bench
