#include "core/serialization/serialized_exception.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "core/serialization/exception_registry.hpp"

namespace drovanel {
namespace serialized_exception_test_types {

// Keeps all its constructor arguments, so it survives the round trip.
class AgentKilledError : public TelvoError {
  public:
    AgentKilledError(int exit_code, json::Json metadata)
        : TelvoError(fmt::format("agent exited with {}", exit_code)),
          exit_code_(exit_code),
          metadata_(std::move(metadata)) {}
    int exit_code() const { return exit_code_; }
    const json::Json& metadata() const { return metadata_; }

  private:
    int exit_code_;
    json::Json metadata_;
};

class WrappingError : public TelvoError {
  public:
    WrappingError(std::string text, std::exception_ptr inner)
        : TelvoError(text), text_(std::move(text)), inner_(std::move(inner)) {}
    const std::string& text() const { return text_; }
    const std::exception_ptr& inner() const { return inner_; }

  private:
    std::string text_;
    std::exception_ptr inner_;
};

std::exception_ptr thrown(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void register_test_types() {
    static const bool is_done = [] {
        register_exception_type<AgentKilledError, int, json::Json>(
            "drovanel.tests.AgentKilledError",
            std::function<std::tuple<int, json::Json>(const AgentKilledError&)>(
                [](const AgentKilledError& e) { return std::tuple(e.exit_code(), e.metadata()); }));
        register_exception_type<WrappingError, std::string, std::exception_ptr>(
            "drovanel.tests.WrappingError",
            std::function<std::tuple<std::string, std::exception_ptr>(const WrappingError&)>(
                [](const WrappingError& e) { return std::tuple(e.text(), e.inner()); }));
        return true;
    }();
    (void)is_done;
}

}  // namespace serialized_exception_test_types

using serialized_exception_test_types::AgentKilledError;
using serialized_exception_test_types::WrappingError;

TEST(SerializedException, RebuildsARegisteredTypeWithItsArgumentsMarkedAsLogged) {
    serialized_exception_test_types::register_test_types();
    const auto original = serialized_exception_test_types::thrown([] {
        throw AgentKilledError(137, json::Json{{"signal", "SIGKILL"}});
    });
    const auto serialized = SerializedException::build(original);
    EXPECT_EQ(serialized.exception, "drovanel.tests.AgentKilledError");
    EXPECT_EQ(serialized.exception_module(), "drovanel.tests");
    EXPECT_EQ(serialized.exception_type(), "AgentKilledError");
    EXPECT_FALSE(serialized.was_logged_by_log_exception);

    // Through its JSON form, as a message carries it.
    const auto text = model_dump_json(serialized, {.is_camel_case = true});
    EXPECT_THAT(text, ::testing::HasSubstr(R"("args":[137,{"signal":"SIGKILL"}])"));
    EXPECT_THAT(text, ::testing::HasSubstr(R"("tracebackDict":{"frames":[)"));
    EXPECT_THAT(text, ::testing::HasSubstr(R"("wasLoggedByLogException":false)"));
    const auto loaded = model_load_json<SerializedException>(text);
    EXPECT_EQ(loaded, serialized);

    const auto rebuilt = loaded.construct_instance();
    const auto* error = exception_cast<AgentKilledError>(rebuilt);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->exit_code(), 137);
    EXPECT_EQ(error->metadata()["signal"], "SIGKILL");
    EXPECT_TRUE(error->was_logged_by_log_exception());
}

TEST(SerializedException, NestedExceptionArgumentSharesTheStack) {
    serialized_exception_test_types::register_test_types();
    const auto inner = serialized_exception_test_types::thrown([] { throw ValueError("inner problem"); });
    const auto outer = serialized_exception_test_types::thrown([&] { throw WrappingError("outer", inner); });
    const auto serialized = SerializedException::build(outer);
    ASSERT_EQ(serialized.args.size(), 2u);
    ASSERT_TRUE(serialized.args[1].is_exception());
    const auto& nested = serialized.args[1].exception();
    EXPECT_EQ(nested.exception, "ValueError");
    EXPECT_EQ(nested.traceback_dict, serialized.traceback_dict);

    const auto loaded = model_load<SerializedException>(model_dump(serialized));
    ASSERT_TRUE(loaded.args[1].is_exception());
    const auto rebuilt = loaded.construct_instance();
    ASSERT_NE(exception_cast<WrappingError>(rebuilt), nullptr);
    EXPECT_EQ(exception_text(exception_cast<WrappingError>(rebuilt)->inner()), "inner problem");
}

TEST(SerializedException, BuiltInKindsUseTheBareName) {
    struct Row {
        const char* name;
        std::exception_ptr eptr;
        std::string expected_name;
    };
    const std::vector<Row> rows = {
        {"value error", serialized_exception_test_types::thrown([] { throw ValueError("v"); }), "ValueError"},
        {"type error", serialized_exception_test_types::thrown([] { throw TypeError("t"); }), "TypeError"},
        {"exit", serialized_exception_test_types::thrown([] { throw SystemExit(4); }), "SystemExit"},
        {"our root", serialized_exception_test_types::thrown([] { throw ExpectedError("e"); }),
         "drovanel.ExpectedError"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto serialized = SerializedException::build(row.eptr);
        EXPECT_EQ(serialized.exception, row.expected_name);
        EXPECT_NE(serialized.exception_class(), nullptr);
        const auto rebuilt = serialized.construct_instance();
        EXPECT_EQ(exception_type_name(rebuilt), exception_type_name(row.eptr));
        EXPECT_EQ(exception_text(rebuilt), exception_text(row.eptr));
    }
}

TEST(SerializedException, FormattedTracebackEndsWithNameAndArgs) {
    const auto eptr = serialized_exception_test_types::thrown([] { throw TelvoError("boom"); });
    const auto text = SerializedException::build(eptr).as_formatted_traceback();
    EXPECT_EQ(text.rfind("Traceback (most recent call last):\n  File \"", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("\n\ndrovanel.TelvoError: ('boom',)")) << text;
    // The source line of the frame that threw, read from the file.
    EXPECT_THAT(text, ::testing::HasSubstr("    const auto eptr = serialized_exception_test_types::thrown([] "
                                           "{ throw TelvoError(\"boom\"); });\n"));

    SerializedException without_stack{.exception = "x.Y",
                                      .args = {json::Json(3), json::Json(nullptr), json::Json("it's")}};
    EXPECT_EQ(without_stack.as_formatted_traceback(),
              "Traceback (most recent call last):\n\nx.Y: (3, None, \"it's\")");
}

TEST(SerializedException, FailuresOfBuildAndConstruct) {
    const auto plain = serialized_exception_test_types::thrown([] { throw std::runtime_error("no stack"); });
    try {
        SerializedException::build(plain);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "No traceback deriveable or as a concrete argument!");
    }
    // With a stack given, any exception serialises under its C++ name.
    const auto given = SerializedException::build(plain, FixedTraceback{});
    EXPECT_EQ(given.exception, "std.runtime_error");

    struct Row {
        const char* name;
        SerializedException serialized;
        std::string message_start;
    };
    const std::vector<Row> rows = {
        {"unknown type", given, "Failed to construct exception None with args ('no stack',)."},
        {"wrong arguments", SerializedException{.exception = "SystemExit", .args = {json::Json("x")}},
         "Failed to construct exception SystemExit with args ('x',). Ensure that the exception class is "
         "serializable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            row.serialized.construct_instance();
            ADD_FAILURE() << "no error";
        } catch (const TypeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(row.message_start, 0), 0u) << e.what();
        }
    }
}

TEST(SerializedException, KeepsTheLoggedMark) {
    const auto eptr = serialized_exception_test_types::thrown([] { throw ExpectedError("seen"); });
    exception_cast<BaseException>(eptr)->mark_logged();
    EXPECT_TRUE(SerializedException::build(eptr).was_logged_by_log_exception);
}

TEST(FixedTraceback, DictionaryFormRoundTrips) {
    const FixedTraceback traceback{{{"a.cpp", "outer()", 3}, {"b.cpp", "inner()", 9}}};
    EXPECT_EQ(traceback.to_dict(),
              json::Json::parse(R"j({"frames":[{"filename":"a.cpp","name":"outer()","lineno":3},)j"
                                R"j({"filename":"b.cpp","name":"inner()","lineno":9}]})j"));
    EXPECT_EQ(FixedTraceback::from_dict(traceback.as_dict()), traceback);
}

}  // namespace drovanel
