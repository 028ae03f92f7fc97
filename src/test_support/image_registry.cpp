#include "test_support/image_registry.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "test_support/ssh_server.hpp"

namespace drovanel::test {

ImageRegistry::ImageRegistry() : port_(free_loopback_port()) {
    std::ofstream(folder_.path() / "config.yml")
        << "version: 0.1\n"
        << "log:\n  level: info\n  accesslog:\n    disabled: true\n"
        << "storage:\n  filesystem:\n    rootdirectory: " << (folder_.path() / "data").string() << "\n"
        << "http:\n  addr: " << host() << "\n";
}

void ImageRegistry::start() {
    server_ =
        run_background({kImageRegistryPath, "serve", (folder_.path() / "config.yml").string()},
                       {.shutdown_event = std::make_shared<Event>(), .shutdown_timeout_sec = Seconds(5)});
    auto lines = server_->stream_stdout_and_stderr();
    while (auto line = lines.next()) {
        if (line->line.find("listening on") != std::string::npos) return;
    }
    throw std::runtime_error("the registry did not start: " + server_->read_stderr());
}

void ImageRegistry::stop() {
    if (server_ == nullptr) return;
    server_->shutdown_event()->set();
    try {
        server_->wait(Seconds(10));
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): stopped by signal
    }
    server_.reset();
}

std::string ImageRegistry::host() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::optional<std::string> missing_image_registry_part() {
    if (std::filesystem::exists(kImageRegistryPath)) return std::nullopt;
    return std::string("no image registry at ") + kImageRegistryPath +
           " (scripts/install-deps.sh installs docker-registry)";
}

}  // namespace drovanel::test
