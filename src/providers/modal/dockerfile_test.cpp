#include "providers/modal/dockerfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/modal/modal_images.hpp"

namespace drovanel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> texts(const ParsedDockerfile& parsed) {
    std::vector<std::string> result;
    for (const auto& instruction : parsed.instructions) result.push_back(instruction.text());
    return result;
}

TEST(DockerfileParserTest, ReadsInstructionsAsDockerDoes) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"plain lines and lower-case keywords",
         "FROM debian:12\nrun echo hi\n",
         {"FROM debian:12", "RUN echo hi"}},
        {"comments and blank lines",
         "# a comment\n\nFROM debian\n   # indented comment\nRUN true\n",
         {"FROM debian", "RUN true"}},
        {"continuation joins lines",
         "FROM debian\nRUN apt-get update && \\\n    apt-get install -y git\n",
         {"FROM debian", "RUN apt-get update &&     apt-get install -y git"}},
        {"comment inside a continuation is dropped",
         "FROM debian\nRUN a \\\n# note\n  b\n",
         {"FROM debian", "RUN a   b"}},
        {"escape directive switches to backtick",
         "# escape=`\nFROM windows\nRUN dir C:\\ `\n  /s\n",
         {"FROM windows", "RUN dir C:\\   /s"}},
        {"a directive after an instruction is a comment",
         "FROM debian\n# escape=`\nRUN a `\n",
         {"FROM debian", "RUN a `"}},
        {"continuation on the last line ends the instruction",
         "FROM debian\nRUN a \\",
         {"FROM debian", "RUN a"}},
        {"flags stay apart from the arguments",
         "FROM --platform=linux/amd64 debian AS base\nCOPY --chown=1:1 a b\n",
         {"FROM --platform=linux/amd64 debian AS base", "COPY --chown=1:1 a b"}},
        {"carriage returns", "FROM debian\r\nRUN true\r\n", {"FROM debian", "RUN true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(parse_dockerfile(c.text)), c.expected);
    }
}

TEST(DockerfileParserTest, TellsJsonFormFromShellForm) {
    const auto parsed = parse_dockerfile(
        "FROM debian\nCMD [\"bash\", \"-c\", \"echo hi\"]\nRUN [not json\nENTRYPOINT [\"a\", 1]\n");
    ASSERT_EQ(parsed.instructions.size(), 4U);
    EXPECT_THAT(parsed.instructions[1].json_arguments.value(), ElementsAre("bash", "-c", "echo hi"));
    EXPECT_FALSE(parsed.instructions[2].json_arguments.has_value());
    EXPECT_EQ(parsed.instructions[2].arguments, "[not json");
    EXPECT_FALSE(parsed.instructions[3].json_arguments.has_value())
        << "a list holding a number is shell form";
}

TEST(DockerfileParserTest, FromNamesImageAndStage) {
    const auto parsed = parse_dockerfile("FROM registry.test/base@sha256:0123 as builder\n");
    const auto from = parse_from(parsed.instructions.at(0));
    EXPECT_EQ(from.image, "registry.test/base@sha256:0123");
    EXPECT_EQ(from.stage_name, "builder");
}

TEST(DockerfileParserTest, BadLinesNameTheirPosition) {
    struct Case {
        std::string name;
        std::string text;
        int line;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"unknown instruction", "FROM debian\n\nFRM x\n", 3, "unknown instruction: FRM"},
        {"instruction without arguments", "FROM debian\nRUN   \n", 2, "RUN requires at least one argument"},
        {"continued instruction reports its first line", "FROM debian\nRUN --mount=type=cache \\\n\n", 2,
         "RUN requires at least one argument"},
        {"bad escape token", "# escape=x\nFROM debian\n", 1, "invalid escape token"},
        {"FROM with extra words", "FROM debian extra words\n", 1, "FROM takes an image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_dockerfile(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const DockerfileParseError& e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_THAT(e.what(), HasSubstr(fmt::format("Dockerfile line {}: {}", c.line, c.reason)));
        }
    }
}

TEST(DockerfileImageTest, BuildsLayersFromTheText) {
    const auto secrets = std::map<std::string, Secret>{{"TOKEN", Secret("t")}};
    const ModalImageDefinition initial{.base = ModalImageFromId{"im-base"}, .layers = {}};
    struct Case {
        std::string name;
        std::string text;
        DockerfileImageOptions options;
        std::optional<std::string> error;
        ModalImageDefinition expected;
    };
    const std::vector<Case> cases = {
        {"FROM only gives the base unchanged",
         "FROM debian:12\n",
         {},
         std::nullopt,
         {.base = ModalImageFromRegistry{.reference = "debian:12"}, .layers = {}}},
        {"digest references pass through",
         "FROM debian@sha256:abc\nRUN true\n",
         {.context_dir = "/ctx", .secrets = secrets},
         std::nullopt,
         {.base = ModalImageFromRegistry{.reference = "debian@sha256:abc", .credentials = secrets},
          .layers = {ModalDockerfileLayer{
              .commands = {"RUN true"}, .context_dir = "/ctx", .secrets = secrets}}}},
        {"one cached layer per instruction",
         "FROM debian\nRUN a\nCOPY x /y\n",
         {},
         std::nullopt,
         {.base = ModalImageFromRegistry{.reference = "debian"},
          .layers = {ModalDockerfileLayer{.commands = {"RUN a"}},
                     ModalDockerfileLayer{.commands = {"COPY x /y"}}}}},
        {"one layer for all",
         "FROM debian\nRUN a\nRUN b\n",
         {.is_each_layer_cached = false},
         std::nullopt,
         {.base = ModalImageFromRegistry{.reference = "debian"},
          .layers = {ModalDockerfileLayer{.commands = {"RUN a", "RUN b"}}}}},
        {"initial image takes every instruction",
         "RUN a\n",
         {.initial_image = initial},
         std::nullopt,
         {.base = ModalImageFromId{"im-base"}, .layers = {ModalDockerfileLayer{.commands = {"RUN a"}}}}},
        {"two FROM refused",
         "FROM a AS one\nFROM b\n",
         {},
         "Multistage Dockerfiles are not supported yet",
         {}},
        {"no FROM refused", "RUN a\n", {}, "Dockerfile must have a FROM instruction", {}},
        {"initial image plus FROM refused",
         "FROM a\nRUN b\n",
         {.initial_image = initial},
         "If initial_image is provided, Dockerfile cannot have a FROM instruction",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error) {
            try {
                build_image_from_dockerfile_contents(c.text, c.options);
                ADD_FAILURE() << "built";
            } catch (const ImageConfigError& e) {
                EXPECT_EQ(std::string(e.what()), *c.error);
            }
        } else {
            EXPECT_EQ(build_image_from_dockerfile_contents(c.text, c.options), c.expected);
        }
    }
}

}  // namespace
}  // namespace drovanel
