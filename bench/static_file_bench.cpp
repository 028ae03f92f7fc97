// A 1 MB frontend file per request: GET /assets/app.js through the whole chain and the frontend's
// catch-all route, against a bare Beast loop that sends the same file as a file body, each over one
// kept-alive connection. Run interleaved:
//   static_file_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bare_beast_server.hpp"
#include "chain_server.hpp"
#include "core/log/log.hpp"
#include "test_support/http_client.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::static_file_bench {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

constexpr std::size_t kFileBytes = 1024 * 1024;

// The build folder with its 1 MB script, for the whole run.
const std::filesystem::path& resources() {
    static const test::TempDir folder;
    static const bool is_written = [] {
        std::filesystem::create_directories(folder.path() / "frontend-dist" / "assets");
        std::ofstream file(folder.path() / "frontend-dist" / "assets" / "app.js", std::ios::binary);
        std::string line = "console.log(\"a line of the bundle\");\n";
        for (std::size_t written = 0; written < kFileBytes; written += line.size()) file << line;
        std::ofstream(folder.path() / "frontend-dist" / "index.html") << "<html></html>";
        return true;
    }();
    (void)is_written;
    return folder.path();
}

// A bare Beast loop sending the file as a file body.
void serve_file(tcp::socket& socket) {
    static const std::string path = (resources() / "frontend-dist" / "assets" / "app.js").string();
    beast::error_code error;
    // The header and the file's chunks go out as separate writes, which would otherwise wait on the
    // client's delayed acknowledgements.
    socket.set_option(tcp::no_delay(true), error);
    beast::flat_buffer buffer;
    while (true) {
        http::request<http::string_body> request;
        http::read(socket, buffer, request, error);
        if (error) return;
        http::file_body::value_type body;
        body.open(path.c_str(), beast::file_mode::scan, error);
        if (error) return;
        http::response<http::file_body> response(http::status::ok, 11, std::move(body));
        response.set(http::field::content_type, "text/javascript; charset=utf-8");
        response.prepare_payload();
        response.keep_alive(true);
        http::write(socket, response, error);
        if (error) return;
    }
}

void BM_StaticFileThroughTheRoute(benchmark::State& state) {
    static const bool is_quiet = [] { return log::remove_sink(log::kDefaultConsoleSinkId), true; }();
    benchmark::DoNotOptimize(is_quiet);
    static bench::ChainServer server("static_file_bench", {.handler_threads = 8}, [] { return resources(); });
    test::HttpClient client(server.server.port());
    for (auto _ : state) {
        auto reply = client.send({.target = "/assets/app.js"});
        if (reply.body.size() < kFileBytes) state.SkipWithError("short answer");
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_StaticFileThroughTheRoute)->UseRealTime();

void BM_StaticFileBareBeastFileBody(benchmark::State& state) {
    static bench::BareBeastServer server(serve_file);
    test::HttpClient client(server.port());
    for (auto _ : state) {
        auto reply = client.send({.target = "/assets/app.js"});
        if (reply.body.size() < kFileBytes) state.SkipWithError("short answer");
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_StaticFileBareBeastFileBody)->UseRealTime();

}  // namespace drovanel::static_file_bench
