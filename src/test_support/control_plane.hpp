#pragma once

// The control plane the tests run: the product's own, built from this repository's recipe by
// scripts/control-plane-image.sh when scripts/docker-engine.sh starts the test engine, and named by
// DROVANEL_TEST_CONTROL_PLANE_TAG. The test program runs it as a locally built control plane: its
// local tag file, in the build's resource folder, which a test build never fills from the source
// tree. Every test program shares the one volume filled from it.

#include <string_view>

namespace drovanel::test {

// Claude Code's line for the control plane's two MCP servers of telvo-cli.sh (a regular expression):
// each connected, or still pending where a loaded machine starts them after the program's first
// message.
inline constexpr std::string_view kControlPlaneMcpLine =
    R"(mcp: telvo\((connected|pending)\) telvo_tools\((connected|pending)\))";
// Where the control plane's model proxy keeps its files: "variables" (the names it was started with,
// one a line, sorted) and "requests.jsonl" (the requests it served).
inline constexpr std::string_view kClaudeCodeProxyFolder = "/tmp/claude-code-proxy";

// A suite that builds task images: the temporary data folder, a git configuration of its own and
// the test base image as the default image. From its SetUpTestSuite.
void prepare_task_image_suite();

// Points this program at the tests' control plane (once per process; later calls return at once).
// Throws when the engine was started without one.
void use_test_control_plane();

}  // namespace drovanel::test
