#pragma once

// A real image registry for tests: Debian's distribution registry (docker-registry 2.8.2) on a free
// loopback port, its storage in a temporary folder. The tests' engine pushes to and pulls from it
// without its dead proxy: Docker never proxies loopback addresses (measured: a push of a small image
// takes a tenth of a second with the proxy set). The Docker client reads it only with --insecure
// (plain http).
//
//   ImageRegistry registry;   // after missing_image_registry_part() found nothing missing
//   registry.start();
//   const std::string name = registry.host() + "/team/image:1";

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/processes/running_process.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::test {

inline constexpr const char* kImageRegistryPath = "/usr/bin/docker-registry";

class ImageRegistry {
  public:
    ImageRegistry();
    ~ImageRegistry() { stop(); }
    ImageRegistry(const ImageRegistry&) = delete;
    ImageRegistry& operator=(const ImageRegistry&) = delete;

    // Returns once it answers.
    void start();
    void stop();
    // "127.0.0.1:<port>".
    std::string host() const;

  private:
    TempDir folder_;
    int port_;
    std::shared_ptr<RunningProcess> server_;
};

// What is missing for the registry, with what installs it; none when all is here.
std::optional<std::string> missing_image_registry_part();

}  // namespace drovanel::test
