// Captures what the real Codex program prints for the runs the parser's and processor's tests read,
// against the model stand-in in a container, into testdata/codex-<version>/. Run by hand when the
// pinned version changes:
//   agents_itests --gtest_also_run_disabled_tests --gtest_filter='CodexTranscripts.*'

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/processes/running_process.hpp"
#include "test_support/codex_replies.hpp"
#include "test_support/transcript_capture.hpp"

namespace drovanel::test {
namespace codex_transcripts_itest_detail {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kVersion = "0.172.0";
using test::codex::command;
using test::codex::message;
using test::codex::patch;

Json reply(Json output) {
    return test::codex::reply(std::move(output), {.input_tokens = 120, .output_tokens = 30});
}

class CodexTranscripts : public TranscriptCaptureTest {
  protected:
    CodexTranscripts()
        : TranscriptCaptureTest(fs::path(DROVANEL_CODEX_TESTDATA) / ("codex-" + std::string(kVersion)),
                                "drovanel-codex-transcripts") {}

    void start_container() {
        TranscriptCaptureTest::start_container();
        docker({"exec", "-u", "drovanel", container(), "bash", "-c",
                "mkdir -p ~/.codex && umask 077 && printf '%s' '{\"OPENAI_API_KEY\": \"sk-stand-in\"}' "
                ">~/.codex/auth.json && printf '[projects.\"/code\"]\\ntrust_level = \"trusted\"\\n' "
                ">~/.codex/config.toml"});
        stand_in_->configure_codex("/home/drovanel/.codex/config.toml", "drovanel");
    }

    // One run of the agent's command line; its standard output is stored as `<name>.jsonl`.
    std::string capture(const std::string& name, const Json& replies, const std::string& instructions) {
        stand_in_->script(replies);
        docker({"exec", "-u", "drovanel", container(), "bash", "-c",
                "printf '%s' \"$1\" >/tmp/instructions.txt", "-", instructions});
        const FinishedProcess run = docker(
            {"exec", "-u", "drovanel", "-w", "/code", "-e", "OPENAI_API_KEY=sk-stand-in", container(), "bash",
             "-c",
             "codex exec --json --sandbox danger-full-access --dangerously-bypass-approvals-and-sandbox "
             "< /tmp/instructions.txt"},
            false);
        EXPECT_EQ(run.returncode, 0) << name << ": " << run.stderr;
        store(name, run.stdout);
        return run.stdout;
    }
};

TEST_F(CodexTranscripts, DISABLED_Capture) {
    start_container();
    docker({"exec", "-u", "drovanel", container(), "bash", "-c", "printf 'old line\\n' >/code/notes.txt"});
    capture(
        "turn",
        Json::array({
            reply(Json::array({{{"type", "reasoning"},
                                {"summary", {{{"type", "summary_text"}, {"text", "Read the notes first."}}}}},
                               command("call_cat", "cat notes.txt")})),
            reply(Json::array({patch("call_add", "*** Add File: hello.py\n+print('hello')\n")})),
            reply(Json::array({patch("call_update",
                                     "*** Update File: notes.txt\n@@\n-old line\n+new line\n"
                                     "*** Delete File: hello.py\n")})),
            reply(Json::array({message("All done.")})),
        }),
        "Read the notes, add a file, change the notes and remove the file");
}

}  // namespace codex_transcripts_itest_detail
}  // namespace drovanel::test
