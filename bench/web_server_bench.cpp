// The server's cost per request: GET /api/v1/session-token through the whole chain (transport,
// handler pool, checks, session token, gzip, cross-origin, routes) against a bare Beast loop that
// answers the same bytes, each over one kept-alive connection; and gzip of a 100 KB JSON answer
// through the chain against bare zlib on the same bytes. Run interleaved:
//   web_server_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <zlib.h>

#include "bare_beast_server.hpp"
#include "chain_server.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "test_support/http_client.hpp"
#include "web/server/application.hpp"
#include "web/server/http_server.hpp"
#include "web/server/routes.hpp"

namespace drovanel::web_server_bench {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

// A bare Beast loop: one connection at a time, the same answer as the chain's.
void serve_session_token(tcp::socket& socket) {
    beast::error_code error;
    beast::flat_buffer buffer;
    while (true) {
        http::request<http::string_body> request;
        http::read(socket, buffer, request, error);
        if (error) return;
        http::response<http::empty_body> response(http::status::no_content, 11);
        response.set("set-cookie", "x-session-token=; HttpOnly; Path=/; SameSite=strict");
        response.keep_alive(true);
        http::write(socket, response, error);
        if (error) return;
    }
}

void BM_SessionTokenThroughTheChain(benchmark::State& state) {
    // The access line is still made; only the terminal's printing of it is not measured.
    static const bool is_quiet = [] { return log::remove_sink(log::kDefaultConsoleSinkId), true; }();
    benchmark::DoNotOptimize(is_quiet);
    static bench::ChainServer server("web_server_bench", {.handler_threads = 64});
    test::HttpClient client(server.server.port());
    for (auto _ : state) {
        auto reply = client.send({.target = "/api/v1/session-token"});
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionTokenThroughTheChain)->UseRealTime();

void BM_SessionTokenBareBeast(benchmark::State& state) {
    static bench::BareBeastServer server(serve_session_token);
    test::HttpClient client(server.port());
    for (auto _ : state) {
        auto reply = client.send({.target = "/api/v1/session-token"});
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionTokenBareBeast)->UseRealTime();

std::string json_answer() {
    json::Json items = json::Json::array();
    for (int i = 0; items.dump().size() < 100 * 1024; ++i) {
        items.push_back({{"objectId", "tsk_01h455vb4pex5vsknk084sn" + std::to_string(i % 100)},
                         {"title", "Task number " + std::to_string(i)},
                         {"status", i % 3 == 0 ? "RUNNING" : "DONE"},
                         {"updatedAt", "2026-12-15T21:00:00.000000Z"}});
    }
    return items.dump();
}

void BM_GzipThroughTheChain(benchmark::State& state) {
    log::remove_sink(log::kDefaultConsoleSinkId);
    const std::string body = json_answer();
    web::App app{"bench"};
    app.providers.get_settings = [] { return DrovanelSettings(); };
    web::DecoratedAPIRouter routes;
    routes.add_api_route("/api/v1/big", "big",
                         [&](const web::HttpRequest&) { return web::HttpResponse::json(200, body); });
    web::Application application{app, routes.routes(), {.cors_frontend_port = 5173}};
    web::HttpRequest request{.path = "/api/v1/big",
                             .headers = {{"Host", "127.0.0.1:5050"}, {"Accept-Encoding", "gzip"}}};
    for (auto _ : state) {
        auto response = application.handle(request);
        benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_GzipThroughTheChain);

void BM_GzipBareZlib(benchmark::State& state) {
    const std::string body = json_answer();
    for (auto _ : state) {
        z_stream stream{};
        deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
        std::string out(deflateBound(&stream, body.size()), '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
        stream.avail_in = static_cast<uInt>(body.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FINISH);
        out.resize(stream.total_out);
        deflateEnd(&stream);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_GzipBareZlib);

}  // namespace drovanel::web_server_bench
