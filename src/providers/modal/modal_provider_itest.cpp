#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/modal/modal_provider.hpp"
#include "test_support/fake_modal_backend.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace {

using ::testing::StartsWith;

// The host's task key pair (made by ssh-keygen) is what a sandbox's sshd authorises.
TEST(ModalProviderSshTest, SandboxesAuthoriseTheTaskKey) {
    const test::TempDir data;
    const auto public_key = read_task_public_key(data.path());
    EXPECT_THAT(public_key, StartsWith("ssh-rsa "));
    EXPECT_EQ(read_task_public_key(data.path()), public_key) << "the pair is made once";

    auto backend = std::make_shared<test::FakeModalBackend>();
    ConcurrencyGroup group("modal");
    ModalProvider provider(backend, data.path(),
                           {.ssh_public_key = [&] { return read_task_public_key(data.path()); },
                            .sandbox = {.sleeper = [](auto) {}}});
    const auto env = provider.create_modal_environment(
        ModalImage{.image_id = ModalImageObjectID("im-1"), .project_id = ProjectID(), .app_name = "a"},
        ModalEnvironmentConfig{}, group);
    const auto authorised =
        backend->sandbox(env->sandbox_id().str())->files().at("/root/.ssh/authorized_keys");
    EXPECT_EQ(authorised.substr(0, authorised.find_last_not_of('\n') + 1),
              public_key.substr(0, public_key.find_last_not_of('\n') + 1));
}

}  // namespace
}  // namespace drovanel
