#include "test_support/control_plane_seed.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/settings.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/processes/running_process.hpp"
#include "providers/docker/control_plane.hpp"
#include "providers/docker/image_tarball.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::test {

namespace {

std::string& seeded_volume() {
    static std::string volume;
    return volume;
}

// The control-plane image as the environment service loads it from the saved tarball.
std::string& seeded_image() {
    static std::string image;
    return image;
}

std::string sshd_wrapper() {
    return "#!/bin/sh\n"
           "if [ -e " +
           std::string(kSshdComplaintMarker) +
           " ]; then\n"
           "  echo 'sshd: test complaint' >&2\n"
           // Well before the log line, so that the complaint is there when the log is read.
           "  sleep 1\n"
           "fi\n"
           "exec /usr/sbin/sshd \"$@\"\n";
}

// The pre-tool hook's wait: until the ready marker ($1) exists, at most
// DROVANEL_TOOL_READINESS_TIMEOUT seconds; exit status 2 (which makes Claude Code refuse the tool
// call and show the reason) when it never came.
std::string check_tool_readiness_script() {
    return "#!/bin/sh\n"
           "marker=${1:?usage: check_tool_readiness.sh MARKER}\n"
           "limit=${DROVANEL_TOOL_READINESS_TIMEOUT:-120}\n"
           "[ -e \"$marker\" ] && exit 0\n"
           "echo \"check_tool_readiness: waiting for $marker\" >&2\n"
           "deadline=$(($(date +%s) + limit))\n"
           "while [ ! -e \"$marker\" ]; do\n"
           "  if [ \"$(date +%s)\" -ge \"$deadline\" ]; then\n"
           "    echo \"Tools are not ready after ${limit} s ($marker is missing)\" >&2\n"
           "    exit 2\n"
           "  fi\n"
           "  sleep 0.1\n"
           "done\n";
}

// The maker's command-line tool as the Verifier check and Claude Code run it: `check ...
// --output-format suggestions` prints a line of its own, the output protocol's marker and one
// Suggestion; `mcp ... --transport stdio` is an MCP server of one tool, kStandInMcpTool, answering
// one line per request; anything else is refused. The server reads only the id, the method and the
// protocol version of each request: all that a client of one tool without arguments sends it.
std::string telvo_cli_script() {
    return R"sh(#!/bin/sh
if printf '%s\n' "$@" | grep -qx mcp && printf '%s\n' "$@" | grep -qx stdio; then
  field() { printf '%s' "$line" | sed -nE "s/.*\"$1\" *: *($2).*/\\1/p"; }
  answer() { printf '{"jsonrpc":"2.0","id":%s,"result":%s}\n' "$id" "$1"; }
  while IFS= read -r line; do
    id=$(field id '"[^"]*"|[0-9]+')
    # Notifications carry no id and get no answer.
    [ -n "$id" ] || continue
    case $(field method '"[^"]*"') in
      '"initialize"') answer "{\"protocolVersion\":$(field protocolVersion '"[^"]*"'),\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"telvo-cli-stand-in\",\"version\":\"0.0.1\"}}" ;;
      '"tools/list"') answer '{"tools":[{"name":")sh" +
           std::string(kStandInMcpTool) +
           R"sh(","description":"Checks the project (test stand-in)","inputSchema":{"type":"object","properties":{}}}]}' ;;
      '"tools/call"') answer '{"content":[{"type":"text","text":"Checked by the stand-in"}]}' ;;
      '"ping"') answer '{}' ;;
      *) printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32601,"message":"Method not found"}}\n' "$id" ;;
    esac
  done
  exit 0
fi
if [ "$1" = check ] && printf '%s\n' "$@" | grep -qx suggestions; then
  echo 'Verifying the last commit'
  echo TELVO_OUTPUT_PROTOCOL_V0.0.1
  echo '{"object_type": "Suggestion", "title": "Verified by the stand-in", "severity_score": 0.2, "confidence_score": 0.9, "actions": [], "original_issues": []}'
  exit 0
fi
echo "telvo-cli.sh (test stand-in): not supported: $*" >&2
exit 2
)sh";
}

// The caching proxy the integration-test mode starts: the model stand-in on the loopback port the
// agent points Claude Code at, replaying the replies of the snapshot file when there is one (a
// stand-in script). It records the names of the variables it was started with, never their values.
std::string claude_code_proxy_script() {
    return R"sh(#!/bin/bash
folder=)sh" +
           std::string(kClaudeCodeProxyFolder) +
           R"sh(
mkdir -p "$folder"
compgen -e | sort >"$folder/variables"
exec /telvo/bin/model-stand-in --port 8082 --script "${SNAPSHOT_PATH:-$folder/replies.json}" \
  --requests "$folder/requests.jsonl" --ready "$folder/ready"
)sh";
}

}  // namespace

void seed_control_plane() {
    std::string& volume = seeded_volume();
    if (!volume.empty()) return;
    volume = unique_docker_name("drovanel-test-cp");
    ::setenv(std::string(kControlPlaneVolumeEnvVar).c_str(), volume.c_str(), 1);
    ConcurrencyGroup group("seed_control_plane");
    group.run([&](ConcurrencyGroup& g) {
        const std::string reference = ControlPlaneImageNameProvider{}.determine_control_plane_image_name(g);
        const auto cache_dir = get_image_cache_dir(get_drovanel_folder(), ImagePurpose::CONTROL_PLANE);
        std::filesystem::create_directories(cache_dir);
        const TempDir files;
        const auto bin = files.path() / "telvo" / "nix_bin";
        namespace fs = std::filesystem;
        const auto write_program = [](const fs::path& path, const std::string& text) {
            write_text(path, text);
            fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add);
        };
        write_program(bin / "sshd", sshd_wrapper());
        fs::copy_file("/usr/bin/ssh-keygen", bin / "ssh-keygen");
        // What the task set-up runs in containers: rsync as the far end of its copy, and git.
        write_program(bin / "rsync", "#!/bin/sh\nexec /usr/bin/rsync \"$@\"\n");
        write_program(bin / "git", "#!/bin/sh\nexec /usr/bin/git \"$@\"\n");
        write_program(files.path() / "telvo" / "bin" / "check_tool_readiness.sh",
                      check_tool_readiness_script());
        write_program(files.path() / "telvo" / "bin" / "telvo-cli.sh", telvo_cli_script());
        // The interpreter the control plane carries for its proxy, and the proxy.
        write_program(bin / "bash", "#!/bin/sh\nexec /bin/bash \"$@\"\n");
        write_program(files.path() / "telvo" / "claude_code_proxy", claude_code_proxy_script());
        fs::copy_file(DROVANEL_MODEL_STAND_IN, files.path() / "telvo" / "bin" / "model-stand-in");
        const std::string container = unique_docker_name("drovanel-test-cp");
        const std::string image = container + ":cp";
        seeded_image() = image;
        run_blocking({"docker", "create", "--name", container, test_base_image(), "true"});
        run_blocking({"docker", "cp", (files.path() / "telvo").string(), container + ":/"});
        run_blocking({"docker", "commit", container, image});
        run_blocking({"docker", "rm", container});
        run_blocking({"docker", "save", "-o",
                      (cache_dir / (extract_image_digest(reference) + ".tar")).string(), image});
        run_blocking({"docker", "rmi", image}, {.is_checked = false});
    });
}

void remove_seeded_control_plane() {
    if (seeded_volume().empty()) return;
    run_blocking({"docker", "volume", "rm", "-f", seeded_volume()}, {.is_checked = false});
    // Loaded again from the tarball should a later suite of this process need it.
    run_blocking({"docker", "image", "rm", "-f", seeded_image()}, {.is_checked = false});
}

void prepare_task_image_suite() {
    use_temporary_data_folder();
    isolate_git_config();
    if (!test_base_image().empty()) ::setenv("DEFAULT_DEVCONTAINER_IMAGE", test_base_image().c_str(), 1);
}

}  // namespace drovanel::test
