// Session logs in a local environment: when a session can be resumed, and the repair after an
// interrupt, on small fixtures and on a log the pinned program wrote.

#include "agents/claude_code/claude_session_files.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/concurrency/concurrency_group.hpp"
#include "test_support/host_folder_environment.hpp"

namespace drovanel {
namespace claude_session_files_test_detail {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string captured_session_log() {
    std::ifstream file(
        fs::path(DROVANEL_AGENTS_TESTDATA) / "claude-code-2.1.346" / "session_parallel_tools.jsonl",
        std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class SessionFiles : public ::testing::Test {
  protected:
    std::string path(const std::string& session_id) const {
        return environment_->get_claude_jsonl_path() + "/" + session_id + ".jsonl";
    }
    void write_log(const std::string& session_id, const std::string& content) {
        fs::create_directories(environment_->to_host_path(environment_->get_claude_jsonl_path()));
        environment_->write_file(path(session_id), content);
    }
    std::string read_log(const std::string& session_id) const {
        return environment_->read_file(path(session_id));
    }

    ConcurrencyGroup group_{"session-files"};
    std::unique_ptr<LocalEnvironment> environment_ = test::make_host_folder_environment(group_);
};

TEST_F(SessionFiles, ASessionIsValidWhenALineOfItsLogIsItsOwn) {
    const std::string own = R"({"type":"user","sessionId":"s-1","uuid":"u1"})";
    const std::string other = R"({"type":"user","sessionId":"s-2","uuid":"u1"})";
    struct Case {
        std::string name;
        std::string session_id;
        std::optional<std::string> content;
        bool is_running;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"no log", "s-1", std::nullopt, false, false},
        {"an empty log", "s-1", "", false, false},
        {"its own line", "s-1", "\n  " + own + "  \n\n", false, true},
        {"only another session's lines", "s-1", other + "\n" + other, false, false},
        {"a summary without session id, then its own line", "s-1",
         R"({"type":"summary","summary":"x","leafUuid":"u1"})"
         "\n" +
             own,
         false, true},
        {"a cut-off line first while running", "s-1", "{\"type\":\"us\n" + own, true, true},
        {"a cut-off line first once stopped", "s-1", "{\"type\":\"us\n" + own, false, false},
        {"a cut-off line after its own line", "s-1", own + "\n{\"type\":\"us", false, true},
        {"an id that names another folder", "../s-1", own, false, false},
        {"an id with a blank", "s 1", own, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content) write_log(c.session_id, *c.content);
        EXPECT_EQ(is_session_id_valid(c.session_id, *environment_, c.is_running), c.expected);
    }
    // The log the program wrote belongs to its session.
    const std::string captured = captured_session_log();
    const std::string session_id = Json::parse(lines_of(captured).front())["sessionId"];
    write_log(session_id, captured);
    EXPECT_TRUE(is_session_id_valid(session_id, *environment_, false));
}

// "toolu_c1" never finished; "toolu_c10", whose id begins with it, did.
TEST_F(SessionFiles, RepairDropsTheUnfinishedCallTheOrphanedResultAndBrokenLines) {
    const std::string log =
        R"({"type":"user","sessionId":"s-1","uuid":"u1","parentUuid":null,"message":{"role":"user","content":"Go"}})"
        "\n"
        R"({"type":"assistant","sessionId":"s-1","uuid":"a1","parentUuid":"u1","message":{"id":"msg_1","content":[{"type":"tool_use","id":"toolu_done","name":"Bash","input":{"command":"true"}},{"type":"tool_use","id":"toolu_c1","name":"Bash","input":{"command":"sleep 100"}}]}})"
        "\n"
        R"({"type":"user","sessionId":"s-1","uuid":"r1","parentUuid":"a1","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_done","content":"ok"}]}})"
        "\n"
        "not JSON {\n"
        R"({"type":"summary","summary":"Earlier work","leafUuid":"r1"})"
        "\n"
        R"(["a","list"])"
        "\n\n"
        R"({"type":"assistant","sessionId":"s-1","uuid":"a2","parentUuid":"r1","message":{"id":"msg_2","content":[{"type":"tool_use","id":"toolu_c10","name":"Bash","input":{}}]}})"
        "\n"
        R"({"type":"user","sessionId":"s-1","uuid":"r2","parentUuid":"a2","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_c10","content":"ok"}]}})"
        "\n";
    write_log("s-1", log);
    cancel_pending_claude_tool_calls(*environment_, "s-1");
    EXPECT_EQ(
        read_log("s-1"),
        R"({"type":"user","sessionId":"s-1","uuid":"u1","parentUuid":null,"message":{"role":"user","content":"Go"}})"
        "\n"
        R"({"type":"summary","summary":"Earlier work","leafUuid":"r1"})"
        "\n"
        R"(["a","list"])"
        "\n"
        R"({"type":"assistant","sessionId":"s-1","uuid":"a2","parentUuid":"u1","message":{"id":"msg_2","content":[{"type":"tool_use","id":"toolu_c10","name":"Bash","input":{}}]}})"
        "\n"
        R"({"type":"user","sessionId":"s-1","uuid":"r2","parentUuid":"a2","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_c10","content":"ok"}]}})"
        "\n");
    EXPECT_TRUE(is_session_id_valid("s-1", *environment_, false));
    EXPECT_FALSE(environment_->exists(path("s-1") + ".repair"));
}

TEST_F(SessionFiles, RepairOfTheProgramsOwnLogKeepsOneUnbrokenChain) {
    // The program stopped after the second call's result: the first call never finished.
    std::vector<std::string> lines = lines_of(captured_session_log());
    const auto result_of_one = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(R"("tool_use_id":"toolu_one")") != std::string::npos &&
               line.find(R"("type":"user")") != std::string::npos;
    });
    ASSERT_NE(result_of_one, lines.end());
    lines.erase(result_of_one, lines.end());
    std::string log;
    for (const std::string& line : lines) log += line + "\n";
    const std::string session_id = Json::parse(lines.front())["sessionId"];
    write_log(session_id, log);

    cancel_pending_claude_tool_calls(*environment_, session_id);

    const std::vector<std::string> repaired = lines_of(read_log(session_id));
    Json previous = nullptr;
    std::vector<std::string> kinds;
    for (const std::string& line : repaired) {
        const Json parsed = Json::parse(line);
        if (!parsed.contains("uuid")) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << "changed: " << line;
            continue;
        }
        EXPECT_EQ(parsed["parentUuid"], previous) << line;
        previous = parsed["uuid"];
        kinds.push_back(parsed["type"].get<std::string>());
        const auto message = parsed.find("message");
        const std::string content =
            message != parsed.end() && message->is_object() && message->contains("content")
                ? (*message)["content"].dump()
                : "";
        EXPECT_EQ(content.find("toolu_one"), std::string::npos) << line;
    }
    EXPECT_EQ(repaired.size(), lines.size() - 1);
    EXPECT_THAT(std::vector<std::string>(kinds.end() - 3, kinds.end()),
                ::testing::ElementsAre("assistant", "assistant", "user"));
    EXPECT_NE(repaired.back().find(R"("tool_use_id":"toolu_two")"), std::string::npos);
    EXPECT_TRUE(is_session_id_valid(session_id, *environment_, false));
}

TEST_F(SessionFiles, ALogWithoutUnfinishedCallsOrWithoutAFileIsLeftAsItIs) {
    const std::string log = captured_session_log() + "\n  not JSON\n\n";
    const std::string session_id = Json::parse(lines_of(log).front())["sessionId"];
    write_log(session_id, log);
    cancel_pending_claude_tool_calls(*environment_, session_id);
    EXPECT_EQ(read_log(session_id), log);
    EXPECT_NO_THROW(cancel_pending_claude_tool_calls(*environment_, "no-such-session"));
    EXPECT_FALSE(environment_->exists(path("no-such-session")));
}

}  // namespace claude_session_files_test_detail
}  // namespace drovanel
