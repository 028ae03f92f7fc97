#include "core/models/ids_json.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ids/object_ids.hpp"
#include "core/models/json.hpp"

namespace drovanel::ids_json_test {

struct ImageBuild {
    static constexpr std::string_view required_fields[] = {"task_id", "image_id"};
    TaskID task_id;
    ImageID image_id;
};
BOOST_DESCRIBE_STRUCT(ImageBuild, (), (task_id, image_id))

constexpr std::string_view kSuffix = "01h455vb4pex5vsknk084sn02q";

TEST(IdsJson, IdsAndOutsideIdsAreWrittenAsTheirText) {
    const ImageID image = LocalImageID(kSuffix);
    EXPECT_EQ(json::Traits<ImageID>::dump(image, {}), json::Json("loc_img_01h455vb4pex5vsknk084sn02q"));
    EXPECT_EQ(json::Traits<DockerContainerID>::dump(DockerContainerID("4f1c2e"), {}), json::Json("4f1c2e"));

    json::LoadContext context("Task");
    const TaskID task;
    EXPECT_EQ(json::Traits<TaskID>::load(json::Traits<TaskID>::dump(task, {}), context), task);
    EXPECT_EQ(json::Traits<TaskID>::load(json::Json(kSuffix), context).str(),
              "tsk_01h455vb4pex5vsknk084sn02q");
    EXPECT_EQ(json::Traits<UserReference>::load(json::Json("777777777"), context), "777777777");
}

// What a load in the field `field` of a record gave: the error's type, its field path and message.
struct LoadFailure {
    std::string type;
    std::string location;
    std::string message;
};

template <class T>
LoadFailure load_failure(const json::Json& value) {
    json::LoadContext context("Record");
    const json::LoadContext::Step step(context, std::string_view("field"));
    try {
        json::Traits<T>::load(value, context);
        return {"loaded", "", ""};
    } catch (const ValidationError& error) {
        return {"ValidationError", error.issues().at(0).location, error.issues().at(0).message};
    } catch (const TypeIDPrefixMismatchError& error) {
        return {"TypeIDPrefixMismatchError", "", error.what()};
    } catch (const TypeIDSuffixError& error) {
        return {"TypeIDSuffixError", "", error.what()};
    } catch (const TypeIDFormatError& error) {
        return {"TypeIDFormatError", "", error.what()};
    }
}

TEST(IdsJson, MalformedIdsFailWithTheirOwnErrorAndEmptyOutsideIdsFailValidation) {
    struct Row {
        std::string name;
        std::function<LoadFailure()> load;
        LoadFailure expected;
    };
    const std::vector<Row> rows = {
        {"another type's id",
         [] { return load_failure<TaskID>("prj_01h455vb4pex5vsknk084sn02q"); },
         {"TypeIDPrefixMismatchError", "", "Expected prefix 'tsk', got 'prj'"}},
        {"subtype's id in a base-type field",
         [] { return load_failure<ImageID>("loc_img_01h455vb4pex5vsknk084sn02q"); },
         {"TypeIDPrefixMismatchError", "", "Expected prefix 'img', got 'loc_img'"}},
        {"malformed suffix",
         [] { return load_failure<TaskID>("tsk_0"); },
         {"TypeIDSuffixError", "", "Invalid suffix: 0."}},
        {"empty id", [] { return load_failure<TaskID>(""); }, {"TypeIDFormatError", "", "Invalid TypeID: "}},
        {"id as a number",
         [] { return load_failure<TaskID>(5); },
         {"ValidationError", "field", "expected string, got number"}},
        {"empty outside id",
         [] { return load_failure<DockerImageID>(""); },
         {"ValidationError", "field", "NonEmptyStr cannot be empty"}},
        {"outside id as null",
         [] { return load_failure<UserReference>(nullptr); },
         {"ValidationError", "field", "expected string, got null"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const LoadFailure failure = row.load();
        EXPECT_EQ(failure.type, row.expected.type);
        EXPECT_EQ(failure.location, row.expected.location);
        EXPECT_EQ(failure.message, row.expected.message);
    }
}

TEST(IdsJson, RecordFieldsHoldIdsAsTextAndIdErrorsLeaveTheLoadUnchanged) {
    const ImageBuild build{.task_id = TaskID(kSuffix), .image_id = LocalImageID(kSuffix)};
    const json::Json dumped = model_dump(build);
    EXPECT_EQ(dumped, json::Json::parse(R"({"task_id": "tsk_01h455vb4pex5vsknk084sn02q",
                                            "image_id": "loc_img_01h455vb4pex5vsknk084sn02q"})"));
    // The text, written without the tree, holds the tag the id was made with.
    EXPECT_EQ(model_dump_json(build), json::to_text(dumped));

    const auto loaded = model_load<ImageBuild>(json::Json::parse(
        R"({"taskId": "01h455vb4pex5vsknk084sn02q", "image_id": "img_01h455vb4pex5vsknk084sn02q"})"));
    EXPECT_EQ(loaded.task_id, TaskID(kSuffix));
    EXPECT_EQ(loaded.image_id, ImageID(kSuffix));

    try {
        model_load<ImageBuild>(json::Json::parse(
            R"({"task_id": "prj_01h455vb4pex5vsknk084sn02q", "image_id": "img_01h455vb4pex5vsknk084sn02q"})"));
        ADD_FAILURE() << "another type's id accepted";
    } catch (const TypeIDPrefixMismatchError& error) {
        EXPECT_STREQ(error.what(), "Expected prefix 'tsk', got 'prj'");
    }
}

}  // namespace drovanel::ids_json_test

namespace drovanel::ids_json_test {

struct ToolCall {
    ToolUseID tool_use_id;
    std::optional<DockerContainerID> container_id;
    ProviderMarkerTypes provider = DockerMarker{};
    bool operator==(const ToolCall&) const = default;
};
BOOST_DESCRIBE_STRUCT(ToolCall, (), (tool_use_id, container_id, provider))

TEST(IdsJson, OutsideIdFieldsAreRequiredAndNeverEmpty) {
    struct Row {
        const char* input;
        std::vector<std::string> failing;  // empty: loads
    };
    const std::vector<Row> rows = {
        {R"({"tool_use_id": "toolu_1"})", {}},
        {R"({"tool_use_id": "toolu_1", "container_id": null})", {}},
        {R"({})", {"tool_use_id"}},
        {R"({"tool_use_id": ""})", {"tool_use_id"}},
        {R"({"tool_use_id": "t", "container_id": ""})", {"container_id"}},
        {R"({"tool_use_id": "t", "provider": {"object_type": "SshMarker"}})", {"provider"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        std::vector<std::string> failing;
        try {
            (void)model_load_json<ToolCall>(row.input);
        } catch (const ValidationError& error) {
            for (const auto& issue : error.issues()) failing.push_back(issue.location);
        }
        EXPECT_EQ(failing, row.failing);
    }
    ToolCall call{.tool_use_id = ToolUseID("toolu_1"), .provider = ModalMarker{}};
    EXPECT_EQ(model_dump_json(call, {.is_camel_case = true}),
              R"({"toolUseId":"toolu_1","containerId":null,"provider":{"objectType":"ModalMarker"}})");
    EXPECT_EQ(model_load_json<ToolCall>(model_dump_json(call)), call);
}

}  // namespace drovanel::ids_json_test
