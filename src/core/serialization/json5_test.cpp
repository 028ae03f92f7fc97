#include "core/serialization/json5.hpp"

#include <cmath>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace {

using ::testing::HasSubstr;

json::Json plain(std::string_view text) {
    return json::parse_text(text, "expected");
}

TEST(Json5, ReadsEveryExtensionOfJson) {
    const struct {
        const char* name;
        const char* text;
        const char* expected;  // plain JSON
    } rows[] = {
        {"plain JSON", R"({"a": [1, 2.5, "x", true, false, null]})",
         R"({"a": [1, 2.5, "x", true, false, null]})"},
        {"line comment", "// head\n{\"a\": 1 // tail\n}", R"({"a": 1})"},
        {"block comment", "/* a\n * b */ [1, /* in */ 2]", "[1, 2]"},
        {"comment-like text in a string stays", R"(["// no", "/* no */"])", R"(["// no", "/* no */"])"},
        {"trailing comma in an object", "{\"a\": 1,}", R"({"a": 1})"},
        {"trailing comma in an array", "[1, 2,\n]", "[1, 2]"},
        {"unquoted keys", "{name: 1, $dollar: 2, _under: 3, camelCase9: 4}",
         R"({"name": 1, "$dollar": 2, "_under": 3, "camelCase9": 4})"},
        {"unicode key and escaped key", R"({café: 1, \u0061b: 2})", R"({"café": 1, "ab": 2})"},
        {"reserved words as keys", "{true: 1, null: 2, Infinity: 3}",
         R"({"true": 1, "null": 2, "Infinity": 3})"},
        {"single quotes", R"(['it\'s', '"quoted"'])", R"(["it's", "\"quoted\""])"},
        {"escapes", R"(["\b\f\n\r\t\v\0", "\x41\u00e9\uD83D\uDE00", "\q\/"])",
         "[\"\\b\\f\\n\\r\\t\\u000b\\u0000\", \"A\u00e9\U0001F600\", \"q/\"]"},
        {"line continuation", "'one \\\ntwo \\\r\nthree'", R"("one two three")"},
        {"line and paragraph separators inside a string", "'a\u2028b'", "\"a\u2028b\""},
        {"hexadecimal", "[0x1F, 0XaB, -0x10, +0x0]", "[31, 171, -16, 0]"},
        {"leading and trailing decimal point", "[.5, 5., -.25, +1.]", "[0.5, 5.0, -0.25, 1.0]"},
        {"explicit plus sign", "+7", "7"},
        {"exponents", "[1e3, 2E-2, 1.5e+2]", "[1000.0, 0.02, 150.0]"},
        {"integers beyond 64 bits become doubles",
         "[18446744073709551615, 18446744073709551616, -9223372036854775808]",
         "[18446744073709551615, 1.8446744073709552e19, -9223372036854775808]"},
        {"extra whitespace", "\xEF\xBB\xBF\v\f\u00a0{\u2028a\u2029:\u00a01}", R"({"a": 1})"},
        {"repeated key keeps its place, takes the last value", "{a: 1, b: 2, a: 3}", R"({"a": 3, "b": 2})"},
        {"nested", "{a: {b: [{c: []}, {}]}}", R"({"a": {"b": [{"c": []}, {}]}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        json::Json value;
        ASSERT_NO_THROW(value = json5::parse(row.text));
        EXPECT_EQ(value, plain(row.expected)) << value.dump();
    }

    const json::Json specials = json5::parse("[Infinity, -Infinity, +Infinity, NaN, -NaN, +NaN]");
    EXPECT_EQ(specials[0].get<double>(), INFINITY);
    EXPECT_EQ(specials[1].get<double>(), -INFINITY);
    EXPECT_EQ(specials[2].get<double>(), INFINITY);
    for (int i : {3, 4, 5}) EXPECT_TRUE(std::isnan(specials[i].get<double>())) << i;
    EXPECT_TRUE(json5::parse("12").is_number_integer());
    EXPECT_TRUE(json5::parse("12.0").is_number_float());
}

TEST(Json5, FaultsNameTheLineAndColumnWhereReadingStopped) {
    const struct {
        const char* name;
        const char* text;
        std::size_t line;
        std::size_t column;
        const char* reason;
    } rows[] = {
        {"empty", "  ", 1, 3, "empty document"},
        {"missing value", "{a: }", 1, 5, "expected a value"},
        {"missing colon", "{\n  a 1}", 2, 5, "expected ':'"},
        {"missing comma", "[1\n 2]", 2, 2, "expected ',' or ']'"},
        {"two commas", "[1,,2]", 1, 4, "expected a value"},
        {"lone comma", "{,}", 1, 2, "expected a key"},
        {"unterminated object", "{a: 1", 1, 6, "end of input, expected ',' or '}'"},
        {"unterminated array", "[1,\n", 2, 1, "unterminated array"},
        {"unterminated string", "\n  'abc", 2, 3, "unterminated string"},
        {"unterminated comment", "[1] /* open", 1, 5, "unterminated comment"},
        {"raw line break in a string", "'a\nb'", 1, 3, "line break inside a string"},
        {"unknown word", "[1, yes]", 1, 5, "unexpected word 'yes'"},
        {"leading zero", "[01]", 1, 2, "leading zeros"},
        {"bare sign", "[-]", 1, 2, "expected digits"},
        {"bare point", "[.]", 1, 2, "expected digits"},
        {"empty exponent", "1e", 1, 1, "exponent"},
        {"hex without digits", "0x", 1, 1, "hexadecimal digits"},
        {"hex with a fraction", "0x1.5", 1, 1, "malformed number"},
        {"letters after a number", "12ab", 1, 1, "malformed number"},
        {"octal escape", R"('\01')", 1, 2, "octal"},
        {"escaped digit", R"('\5')", 1, 2, "digits cannot be escaped"},
        {"short \\x escape", R"('\x4')", 1, 5, "hexadecimal digits"},
        {"unpaired surrogate", R"('\uD800x')", 1, 2, "unpaired surrogate"},
        {"key escape of a space", R"({\u0020: 1})", 1, 2, "identifier character"},
        {"second value", "{} {}", 1, 4, "after the value"},
        {"invalid UTF-8 in a string", "['\xC3\x28']", 1, 3, "invalid UTF-8"},
        {"column counts characters", "{'é': 1 2}", 1, 9, "expected ',' or '}'"},
        {"after a CRLF", "[1,\r\n  ?]", 2, 3, "expected a value"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            json5::parse(row.text);
            ADD_FAILURE() << "parsed";
        } catch (const json5::ParseError& error) {
            EXPECT_THAT(error.reason(), HasSubstr(row.reason));
            EXPECT_EQ(error.line(), row.line);
            EXPECT_EQ(error.column(), row.column);
            EXPECT_THAT(error.what(), HasSubstr(fmt::format("line {}, column {}", row.line, row.column)));
        }
    }
    EXPECT_THROW(json5::parse(std::string(json5::kMaxDepth + 1, '[')), json5::ParseError);
    EXPECT_NO_THROW(json5::parse(std::string(100, '[') + std::string(100, ']')));
}

// Definitions shaped like those that repositories carry, each with what a builder reads of it.
TEST(Json5, ReadsRealWorldShapedDefinitions) {
    const struct {
        const char* name;
        const char* text;
        const char* image;       // "" when absent
        const char* dockerfile;  // "" when absent
        const char* container_user;
    } rows[] = {
        {"generated template with comments", R"(// For format details, see the documentation.
{
	"name": "Python 3",
	// Or use a Dockerfile or Docker Compose file.
	"image": "mcr.example.invalid/devcontainers/python:1-3.12-bullseye",

	// Features to add to the dev container.
	// "features": {},

	// Use 'forwardPorts' to make a list of ports inside the container available locally.
	// "forwardPorts": [],

	// Use 'postCreateCommand' to run commands after the container is created.
	// "postCreateCommand": "pip3 install --user -r requirements.txt",
})",
         "mcr.example.invalid/devcontainers/python:1-3.12-bullseye", "", ""},
        {"dockerfile with context and args", R"({
  "name": "Node",
  "build": {
    "dockerfile": "Dockerfile",
    "context": "..",
    "args": { "VARIANT": "20-bookworm", },
  },
  "remoteUser": "node",
  "containerUser": "node",
})",
         "", "Dockerfile", "node"},
        {"unquoted keys and single quotes", R"({
  name: 'Go',
  build: { dockerfile: './Dockerfile', },
  customizations: { vscode: { extensions: ['golang.go',], }, },
})",
         "", "./Dockerfile", ""},
        {"initialize command as a list", R"({
  "image": "debian:bookworm",
  "initializeCommand": ["bash", "-c", "echo ready > .init-done"],
  "containerUser": "root"
})",
         "debian:bookworm", "", "root"},
        {"initialize command as named hooks", R"({
  "image": "ubuntu:22.04",
  "initializeCommand": {
    "git": "git submodule update --init", /* keep submodules fresh */
    "env": ["cp", ".env.example", ".env"],
  },
})",
         "ubuntu:22.04", "", ""},
        {"features and mounts", R"({
  "image": "team/base:1.2@sha256:ab12cd34",
  "features": {
    "ghcr.example.invalid/devcontainers/features/docker-in-docker:2": { "version": "latest", "moby": true },
  },
  "mounts": ["source=${localEnv:HOME}/.ssh,target=/home/dev/.ssh,type=bind,consistency=cached"],
  "runArgs": ["--cap-add=SYS_PTRACE", "--security-opt", "seccomp=unconfined"],
})",
         "team/base:1.2@sha256:ab12cd34", "", ""},
        {"ports, numbers and hexadecimal", R"({
  "image": "rust:1",
  "forwardPorts": [3000, 0x1F90, +8080,],
  "hostRequirements": { "cpus": 4, "memory": "8gb", "storage": "32gb" },
  "shutdownAction": 'stopContainer',
})",
         "rust:1", "", ""},
        {"long command with a line continuation", R"({
  "image": "python:3.12",
  "postCreateCommand": 'pip install -r requirements.txt \
&& pre-commit install',
  "containerEnv": { "PYTHONDONTWRITEBYTECODE": "1", },
})",
         "python:3.12", "", ""},
        {"windows line endings and a byte-order mark",
         "\xEF\xBB\xBF{\r\n  // comment\r\n  \"build\": {\"dockerfile\": \"Dockerfile.dev\"},\r\n  "
         "\"containerUser\": \"vscode\",\r\n}\r\n",
         "", "Dockerfile.dev", "vscode"},
        {"compose-style with tabs and nested comments",
         "{\n\t\"name\": \"stack\",\n\t/* \"dockerComposeFile\": "
         "\"compose.yml\", */\n\t\"image\": \"postgres:16\",\n\t"
         "\"remoteEnv\": {\"PATH\": \"${containerEnv:PATH}:/opt/bin\"}"
         ",\n\t\"overrideCommand\": false,\n}",
         "postgres:16", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        json::Json definition;
        ASSERT_NO_THROW(definition = json5::parse(row.text));
        ASSERT_TRUE(definition.is_object());
        EXPECT_EQ(definition.value("image", ""), row.image);
        EXPECT_EQ(definition.contains("build") ? definition["build"].value("dockerfile", "") : "",
                  row.dockerfile);
        EXPECT_EQ(definition.value("containerUser", ""), row.container_user);
    }
    const json::Json hooks = json5::parse(rows[4].text)["initializeCommand"];
    EXPECT_EQ(hooks,
              plain(R"({"git": "git submodule update --init", "env": ["cp", ".env.example", ".env"]})"));
    EXPECT_EQ(json5::parse(rows[6].text)["forwardPorts"], plain("[3000, 8080, 8080]"));
    EXPECT_EQ(json5::parse(rows[7].text)["postCreateCommand"],
              "pip install -r requirements.txt && pre-commit install");
}

TEST(Json5, FileFaultsNameTheFile) {
    const test::TempDir folder;
    const auto path = folder.path() / "devcontainer.json";
    std::ofstream(path) << "{\n  image: ,\n}";
    EXPECT_THAT([&] { json5::parse_file(path); },
                ::testing::ThrowsMessage<json5::ParseError>(HasSubstr("line 2, column 10")));
    EXPECT_THAT([&] { json5::parse_file(path); },
                ::testing::ThrowsMessage<json5::ParseError>(HasSubstr(path.string())));
    EXPECT_THROW(json5::parse_file(folder.path() / "absent.json"), FileNotFoundError);
}

}  // namespace
}  // namespace drovanel
