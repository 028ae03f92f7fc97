#include "test_support/control_plane.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/utils/files.hpp"
#include "providers/docker/control_plane.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/git_repo.hpp"

namespace drovanel::test {

void use_test_control_plane() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* tag = std::getenv("DROVANEL_TEST_CONTROL_PLANE_TAG");
        if (tag == nullptr || *tag == '\0') {
            throw std::runtime_error(
                "DROVANEL_TEST_CONTROL_PLANE_TAG is unset: start the engine with scripts/docker-engine.sh");
        }
        const auto tag_file = ControlPlaneImageNameProvider::default_control_plane_local_tag_path();
        std::filesystem::create_directories(tag_file.parent_path());
        // Test programs start side by side: each writes the same tag whole.
        atomic_writer_to(tag_file,
                         [&](const std::filesystem::path& temporary) {
                             std::ofstream(temporary, std::ios::binary) << tag << '\n';
                         },
                         {.replace_if_exists = true});
    });
}

void prepare_task_image_suite() {
    use_temporary_data_folder();
    isolate_git_config();
    if (!test_base_image().empty()) ::setenv("DEFAULT_DEVCONTAINER_IMAGE", test_base_image().c_str(), 1);
}

}  // namespace drovanel::test
