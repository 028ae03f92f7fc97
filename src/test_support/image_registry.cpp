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
    server_ = start_test_server({kImageRegistryPath, "serve", (folder_.path() / "config.yml").string()},
                                "listening on", "the registry");
}

void ImageRegistry::stop() {
    stop_test_server(server_);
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
