// The request bodies of the routes: whatever does not load is invalid input, answered with 422,
// never a server failure.

#include "web/route_answers.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "web/routes/project_routes.hpp"
#include "web/routes/task_routes.hpp"

namespace drovanel::web {
namespace {

HttpRequest with_body(std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.body = std::move(body);
    return request;
}

TEST(LoadBodyTest, WhateverDoesNotLoadIsInvalidInput) {
    const std::string chat_id = AgentMessageID().str();
    const std::string task_id = TaskID().str();
    const auto fork = [](const std::string& body) { (void)load_body<ForkTaskRequest>(with_body(body)); };
    const auto email = [](const std::string& body) { (void)load_body<EmailConfigRequest>(with_body(body)); };
    const struct {
        const char* name;
        std::function<void(const std::string&)> load;
        std::string body;
    } cases[] = {
        {"not JSON", fork, "{"},
        {"a field of the wrong type", fork,
         R"({"chatMessageId":")" + chat_id + R"(","prompt":3,"model":"CLAUDE-4-SONNET"})"},
        {"a required field missing", fork, R"({"prompt":"again","model":"CLAUDE-4-SONNET"})"},
        {"a malformed id", fork,
         R"({"chatMessageId":"not-an-id","prompt":"again","model":"CLAUDE-4-SONNET"})"},
        {"an id of another kind", fork,
         R"({"chatMessageId":")" + task_id + R"(","prompt":"again","model":"CLAUDE-4-SONNET"})"},
        {"the record's own check", email, R"({"userEmail":"ada.example.com"})"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_THROW(each.load(each.body), ValidationError);
    }

    const ForkTaskRequest loaded = load_body<ForkTaskRequest>(
        with_body(R"({"chatMessageId":")" + chat_id + R"(","prompt":"again","model":"CLAUDE-4-SONNET"})"));
    EXPECT_EQ(loaded.chat_message_id.str(), chat_id);
    EXPECT_EQ(loaded.prompt, "again");
}

}  // namespace
}  // namespace drovanel::web
