#pragma once

// What a frontend keeps from the websocket stream: the first frame and every delta merged the way
// the frontend merges them, so that tests can compare what two clients ended up with.
//
//   test::StreamState state;
//   state.merge(test::read_frame(client));
//   EXPECT_EQ(state.json["taskViewsByTaskId"], other.json["taskViewsByTaskId"]);

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/models/json.hpp"
#include "test_support/websocket_client.hpp"

namespace drovanel::test {

// The next frame as JSON; throws once the stream has closed.
inline json::Json read_frame(WebsocketClient& client) {
    const auto text = client.read_text();
    if (!text) throw std::runtime_error("the stream closed");
    return json::Json::parse(*text);
}

class StreamState {
  public:
    // Views replace views; a task update extends the task's chat (a message sent again under its
    // id is its newer version), logs and check messages, and replaces its in-progress parts, queue
    // and feedback; the user update replaces the settings and extends the projects (by id, a later
    // record in place of the earlier) and notifications; repository info replaces per project.
    void merge(const json::Json& frame) {
        for (const auto& [id, view] : frame["taskViewsByTaskId"].items())
            json["taskViewsByTaskId"][id] = view;
        for (const auto& [id, update] : frame["taskUpdateByTaskId"].items())
            merge_task_update(json["taskUpdateByTaskId"][id], update);
        for (const auto& [id, info] : frame["localRepoInfoByProjectId"].items())
            json["localRepoInfoByProjectId"][id] = info;
        const json::Json& user = frame["userUpdate"];
        if (!user["userSettings"].is_null()) json["userSettings"] = user["userSettings"];
        for (const auto& project : user["projects"])
            json["projects"][project["objectId"].get<std::string>()] = project;
        for (const auto& notification : user["notifications"]) json["notifications"].push_back(notification);
    }

    json::Json json = {{"taskViewsByTaskId", json::Json::object()},
                       {"taskUpdateByTaskId", json::Json::object()},
                       {"localRepoInfoByProjectId", json::Json::object()},
                       {"userSettings", nullptr},
                       {"projects", json::Json::object()},
                       {"notifications", json::Json::array()}};

  private:
    static void merge_task_update(json::Json& state, const json::Json& update) {
        if (state.is_null()) {
            state = {
                {"chatMessages", json::Json::array()},        {"logs", json::Json::array()},
                {"checkUpdateMessages", json::Json::array()}, {"newCheckOutputMessages", json::Json::array()},
                {"inProgressChatMessage", nullptr},           {"queuedChatMessages", json::Json::array()},
                {"inProgressUserMessageId", nullptr},         {"feedbackByMessageId", json::Json::object()}};
        }
        json::Json& chat = state["chatMessages"];
        for (const auto& message : update["chatMessages"]) {
            auto same = std::find_if(chat.begin(), chat.end(),
                                     [&](const json::Json& known) { return known["id"] == message["id"]; });
            if (same != chat.end()) {
                *same = message;
            } else {
                chat.push_back(message);
            }
        }
        if (update.contains("insertedMessages")) {
            for (const auto& inserted : update["insertedMessages"]) {
                auto anchor = std::find_if(chat.begin(), chat.end(), [&](const json::Json& known) {
                    return known["id"] == inserted["afterMessageId"];
                });
                chat.insert(anchor == chat.end() ? chat.end() : anchor + 1, inserted["message"]);
            }
        }
        for (const char* appended : {"logs", "checkUpdateMessages", "newCheckOutputMessages"}) {
            for (const auto& item : update[appended]) state[appended].push_back(item);
        }
        for (const char* replaced :
             {"inProgressChatMessage", "queuedChatMessages", "inProgressUserMessageId"})
            state[replaced] = update[replaced];
        if (update.contains("feedbackByMessageId"))
            state["feedbackByMessageId"] = update["feedbackByMessageId"];
    }
};

}  // namespace drovanel::test
