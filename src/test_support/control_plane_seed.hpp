#pragma once

// A control plane for tests on the engine, which must never download the shipped release: a small
// image of the test base image whose /telvo holds what task containers run from it (sshd, the
// ssh-keygen the post-build script makes a host key with, the rsync and git the task set-up runs, the
// readiness script of the agents' pre-tool hook, bin/check_tool_readiness.sh, a stand-in of the
// maker's tool as the Verifier check and Claude Code's MCP client run it, bin/telvo-cli.sh, and the
// caching proxy of the integration-test mode, claude_code_proxy, with nix_bin/bash to run it and the
// model stand-in it serves) goes into the download cache under the release's digest, and the fill
// goes to a volume of this test program's own (DROVANEL_CONTROL_PLANE_VOLUME). Call from a test's
// SetUp, after the engine check; needs the temporary data folder (data_folder.hpp).
//
// Its sshd says "sshd: test complaint" on standard error before starting in a container that holds
// kSshdComplaintMarker, for tests of the start-up check.

#include <string_view>

namespace drovanel::test {

inline constexpr std::string_view kSshdComplaintMarker = "/tmp/drovanel_test_sshd_complains";
// The one tool of the MCP server of telvo-cli.sh.
inline constexpr std::string_view kStandInMcpTool = "stand_in_check";
// Claude Code's line for its two MCP servers of telvo-cli.sh (a regular expression): each connected
// with its tool, or still pending where a loaded machine starts them after the program's first
// message.
inline constexpr std::string_view kStandInMcpLine =
    R"(mcp: telvo\((connected stand_in_check|pending)\) telvo_tools\((connected stand_in_check|pending)\))";
// Where the proxy keeps its files: "variables" (the names it was started with, one a line, sorted)
// and "requests.jsonl" (as the model stand-in records them).
inline constexpr std::string_view kClaudeCodeProxyFolder = "/tmp/claude-code-proxy";

// A suite that builds task images: the temporary data folder, a git configuration of its own and
// the test base image as the default image. From its SetUpTestSuite.
void prepare_task_image_suite();

// Once per process; later calls return at once.
void seed_control_plane();

// Removes the seeded volume (a suite's TearDownTestSuite); nothing when none was seeded.
void remove_seeded_control_plane();

}  // namespace drovanel::test
