#include "core/ids/external_ids.hpp"

#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors/errors.hpp"

namespace drovanel::external_ids_test {

TEST(ExternalIds, EmptyTextIsRefusedAndAnyOtherKeptExactly) {
    try {
        DockerImageID{""};
        ADD_FAILURE() << "empty text accepted";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "NonEmptyStr cannot be empty");
    }
    const ToolUseID tool_use(" toolu_01 ");
    EXPECT_EQ(tool_use.str(), " toolu_01 ");
    EXPECT_EQ(fmt::format("[{}]", tool_use), "[ toolu_01 ]");
}

TEST(ExternalIds, CompareAndHashAsTheirText) {
    const DockerContainerID container("4f1c2e");
    EXPECT_EQ(container, "4f1c2e");
    EXPECT_NE(container, "4f1c2");
    EXPECT_LT(UserReference("a"), UserReference("b"));

    const std::unordered_set<DockerContainerID> containers = {container, DockerContainerID("4f1c2e")};
    EXPECT_EQ(containers.size(), 1u);
    EXPECT_TRUE(containers.contains(DockerContainerID("4f1c2e")));
}

// One provider's environment id cannot be handed where another provider's is expected.
static_assert(!std::is_convertible_v<DockerContainerID, ModalSandboxObjectID>);
static_assert(!std::is_convertible_v<LocalEnvironmentID, DockerContainerID>);
static_assert(!std::is_convertible_v<std::string, DockerContainerID>);

TEST(ExternalIds, EnvironmentIdUnionTellsTheProvidersApart) {
    const EnvironmentIDTypes environment = ModalSandboxObjectID("sb-123");
    EXPECT_TRUE(std::holds_alternative<ModalSandboxObjectID>(environment));
    EXPECT_EQ(std::get<ModalSandboxObjectID>(environment), "sb-123");
}

}  // namespace drovanel::external_ids_test
