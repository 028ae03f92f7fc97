#include "test_support/host_folder_environment.hpp"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "core/errors/assertion_error.hpp"
#include "test_support/data_folder.hpp"

namespace drovanel::test {

namespace {

// The empty folder every test environment's image is; the first call sets up the process's data
// folder and HOME.
const std::filesystem::path& empty_code_folder() {
    static const std::filesystem::path folder = [] {
        const std::filesystem::path& data = use_temporary_data_folder();
        if (get_drovanel_folder() != data) {
            throw AssertionError(fmt::format(
                "The data folder '{}' was read before the test's own was set: take it in SetUpTestSuite",
                get_drovanel_folder().string()));
        }
        const std::filesystem::path home = data / "home";
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        const std::filesystem::path code = data / "empty code";
        std::filesystem::create_directories(code);
        return code;
    }();
    return folder;
}

}  // namespace

std::unique_ptr<LocalEnvironment> make_host_folder_environment(ConcurrencyGroup& concurrency_group,
                                                               ProviderHealthCheck provider_health_check) {
    const LocalImage image{
        .image_id = LocalImageID(), .project_id = ProjectID(), .image_path = empty_code_folder()};
    return build_local_environment(image, LocalEnvironmentConfig{}, concurrency_group, "",
                                   std::move(provider_health_check));
}

}  // namespace drovanel::test
