#include <sstream>

#include <gtest/gtest.h>

#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/models/record_text.hpp"
#include "core/secrets/secret.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {
namespace secret_test_types {

struct Credentials {
    static constexpr std::string_view required_fields[] = {"api_key"};
    std::string user;
    Secret api_key;
    std::optional<Secret> refresh_token;
    std::map<std::string, Secret> environment;
};
BOOST_DESCRIBE_STRUCT(Credentials, (), (user, api_key, refresh_token, environment))

}  // namespace secret_test_types

TEST(Secret, NoTextFormShowsTheValue) {
    const std::string value = "sk-ant-0123456789";
    const secret_test_types::Credentials credentials{
        .user = "ada",
        .api_key = Secret(value),
        .refresh_token = Secret(value + "-refresh"),
        .environment = {{"OPENAI_API_KEY", Secret(value + "-env")}},
    };

    std::vector<std::pair<std::string, std::string>> outputs;
    {
        test::LogCapture capture;
        log::info("credentials {}", credentials);
        log::info("key {}", credentials.api_key);
        log::warning("named {creds}", fmt::arg("creds", credentials));
        log::BindContext bound{{"api_key", credentials.api_key}};
        log::info("bound");
        try {
            throw ExpectedError(fmt::format("Sign-in failed for {}", credentials));
        } catch (const ExpectedError& e) {
            outputs.emplace_back("error text", e.what());
            log_exception(e, "With {}", credentials);
        }
        for (const auto& record : capture.records()) {
            outputs.emplace_back("record message", record.message);
            outputs.emplace_back("console line", log::format_text(record, false));
            for (const auto& field : record.extra)
                outputs.emplace_back("field " + field.name, log::to_text(field.value));
            if (record.exception) outputs.emplace_back("traceback", record.exception->traceback);
        }
    }
    std::ostringstream stream;
    stream << credentials.api_key;
    outputs.emplace_back("stream", stream.str());
    outputs.emplace_back("JSON text", model_dump_json(credentials));
    outputs.emplace_back("JSON camelCase", model_dump(credentials, {.is_camel_case = true}).dump());

    for (const auto& [path, text] : outputs) {
        SCOPED_TRACE(path);
        EXPECT_EQ(text.find("sk-ant"), std::string::npos) << text;
    }
    EXPECT_EQ(model_dump_json(credentials),
              R"({"user":"ada","api_key":"[redacted]","refresh_token":"[redacted]",)"
              R"("environment":{"OPENAI_API_KEY":"[redacted]"}})");
    EXPECT_EQ(fmt::format("{}", credentials.api_key), "[redacted]");

    // Only unwrap and a writer that asks for the value see it; the value loads back.
    EXPECT_EQ(credentials.api_key.unwrap(), value);
    const auto revealed = model_dump(credentials, {.is_secret_revealed = true});
    EXPECT_EQ(revealed["api_key"], value);
    EXPECT_EQ(model_dump_json(credentials, {.is_secret_revealed = true}), json::to_text(revealed));
    const auto loaded = model_load<secret_test_types::Credentials>(revealed);
    EXPECT_EQ(loaded.api_key.unwrap(), value);
    EXPECT_EQ(loaded.environment.at("OPENAI_API_KEY").unwrap(), value + "-env");
}

}  // namespace drovanel
