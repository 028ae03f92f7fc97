#include "config/user_config_file.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/build_metadata.hpp"
#include "config/telemetry_info.hpp"
#include "config/version.hpp"
#include "core/errors/assertion_error.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace user_config_file_test_detail {

UserConfig sample_config() {
    return {
        .user_email = "ada@example.com",
        .user_git_username = "ada",
        .user_id = "user-1",
        .anonymous_access_token = Secret("0123456789abcdef0123456789abcdef"),
        .organization_id = "org-1",
        .instance_id = "inst-1",
        .is_error_reporting_enabled = true,
        .anthropic_api_key = Secret("sk-ant-api03-OLD"),
        .app_theme = "dark",
        .update_channel = UpdateChannel::ALPHA,
        .max_snapshot_size_bytes = 1073741824,
        .min_free_disk_gb = 2.0,
    };
}

bool is_hex_id(const std::string& text) {
    if (text.size() != 32) return false;
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

class ConfigFile : public ::testing::Test {
  protected:
    void TearDown() override { set_user_config_instance(std::nullopt); }

    test::TempDir temp;
    std::filesystem::path path = temp.path() / "config.toml";
};

}  // namespace user_config_file_test_detail

using user_config_file_test_detail::ConfigFile;
using user_config_file_test_detail::is_hex_id;
using user_config_file_test_detail::sample_config;

TEST_F(ConfigFile, WrittenInFieldOrderWithoutAbsentFields) {
    save_config(sample_config(), path);
    EXPECT_EQ(test::read_file(path),
              "user_email = \"ada@example.com\"\n"
              "user_git_username = \"ada\"\n"
              "user_id = \"user-1\"\n"
              "anonymous_access_token = \"0123456789abcdef0123456789abcdef\"\n"
              "organization_id = \"org-1\"\n"
              "instance_id = \"inst-1\"\n"
              "is_error_reporting_enabled = true\n"
              "is_product_analytics_enabled = false\n"
              "is_llm_logs_enabled = false\n"
              "is_session_recording_enabled = false\n"
              "is_repo_backup_enabled = false\n"
              "is_full_contribution = false\n"
              "is_claude_settings_synchronized = false\n"
              "anthropic_api_key = \"sk-ant-api03-OLD\"\n"
              "is_privacy_policy_consented = false\n"
              "is_telemetry_level_set = false\n"
              "app_theme = \"dark\"\n"
              "new_agent_shortcut = \"Cmd+N\"\n"
              "search_agents_shortcut = \"Cmd+K\"\n"
              "toggle_sidebar_shortcut = \"Cmd+S\"\n"
              "global_hotkey = \"\"\n"
              "default_model = \"CLAUDE-4-SONNET\"\n"
              "has_seen_pairing_mode_modal = false\n"
              "is_suggestion_beta_feature_on = false\n"
              "verifier_run_frequency = \"manual\"\n"
              "is_forking_beta_feature_on = false\n"
              "is_dev_suggestions_on = false\n"
              "update_channel = \"ALPHA\"\n"
              "max_snapshot_size_bytes = 1073741824\n"
              "min_free_disk_gb = 2.0\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    EXPECT_EQ(load_config(path), sample_config());
}

TEST_F(ConfigFile, SpecialCharactersRoundTrip) {
    struct Row {
        const char* name;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"quotes and backslashes", R"(O"Brien \ C:\path\ "quoted")"},
        {"line breaks and tabs", "line one\nline two\r\n\tindented"},
        {"control characters", std::string("bell\x07 nul\x01 delete\x7f escape\x1b") + "\b\f"},
        {"non-ASCII", "Zoë Ångström — 東京 🚀"},
        {"TOML syntax inside", "a = 1\n[table]\n# comment \"\"\" '''"},
        {"empty", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const UserConfig config = evolve(sample_config(), [&](UserConfig& draft) {
            draft.user_full_name = row.text;
            draft.global_hotkey = row.text;
        });
        save_config(config, path);
        EXPECT_EQ(load_config(path), config);
    }
}

TEST_F(ConfigFile, ReadingDefaultsMissingFieldsAndIgnoresUnknownKeys) {
    test::write_text(path,
                     "user_email = \"a@b.c\"\n"
                     "userGitUsername = \"camel\"\n"
                     "user_id = \"u\"\n"
                     "anonymous_access_token = \"tok\"\n"
                     "organization_id = \"o\"\n"
                     "instance_id = \"i\"\n"
                     "min_free_disk_gb = 5\n"
                     "option_of_a_later_version = [1, 2]\n"
                     "[section_of_a_later_version]\n"
                     "key = 1979-05-27T07:32:00Z\n");
    const UserConfig config = load_config(path);
    EXPECT_EQ(config.user_git_username, "camel");
    EXPECT_EQ(config.min_free_disk_gb, 5.0);
    EXPECT_EQ(config.user_full_name, std::nullopt);
    EXPECT_EQ(config.app_theme, "system");
    EXPECT_EQ(config.max_snapshot_size_bytes, 52428800);
    EXPECT_EQ(config.update_channel, UpdateChannel::STABLE);
}

TEST_F(ConfigFile, MissingIdsAreFilledInMemoryOnly) {
    const std::string text =
        "user_email = \"a@b.c\"\nuser_git_username = \"g\"\nuser_id = \"u\"\norganization_id = \"o\"\n";
    test::write_text(path, text);
    const UserConfig first = load_config(path);
    const UserConfig second = load_config(path);
    EXPECT_EQ(first.instance_id, get_execution_instance_id());
    EXPECT_EQ(second.instance_id, get_execution_instance_id());
    EXPECT_TRUE(is_hex_id(first.anonymous_access_token.unwrap()));
    EXPECT_NE(first.anonymous_access_token, second.anonymous_access_token);
    EXPECT_EQ(test::read_file(path), text);
}

TEST_F(ConfigFile, InvalidOrUnreadableContentIsAnInvalidConfigError) {
    struct Row {
        const char* name;
        std::string content;
        std::string detail;
    };
    const std::vector<Row> rows = {
        {"required field missing", "user_git_username = \"g\"\nuser_id = \"u\"\norganization_id = \"o\"\n",
         "user_email"},
        {"wrong type",
         "user_email = 7\nuser_git_username = \"g\"\nuser_id = \"u\"\norganization_id = \"o\"\n",
         "user_email"},
        {"not TOML", "user_email = \"unterminated\n", "user_email"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::write_text(path, row.content);
        try {
            load_config(path);
            FAIL() << "loaded";
        } catch (const InvalidConfigError& error) {
            const std::string text = error.what();
            EXPECT_TRUE(text.starts_with("Unhandled error loading your config file:\n")) << text;
        }
    }
    std::filesystem::remove(path);
    std::filesystem::create_directories(path);  // exists, but cannot be read as a file
    EXPECT_THROW(load_config(path), InvalidConfigError);
    EXPECT_THROW(load_config(temp.path() / "absent.toml"), AssertionError);
}

TEST_F(ConfigFile, FilesTheParserDoesNotSurviveAreInvalidConfigErrors) {
    struct Row {
        const char* name;
        std::string content;
        std::string detail;
    };
    std::string deep_table = "[a";
    std::string deep_key = "a";
    for (int level = 1; level < 10'000; ++level) {
        deep_table += ".a";
        deep_key += ".a";
    }
    deep_table += "]\n";
    deep_key += " = 1\n";
    std::string deep_inline = "a = ";
    for (int level = 0; level < 200; ++level) deep_inline += "{b = ";
    deep_inline += "1" + std::string(200, '}') + "\n";
    const std::vector<Row> rows = {
        {"table 10,000 levels deep", deep_table, "nested deeper than 128 levels"},
        {"dotted key 10,000 levels deep", deep_key, "nested deeper than 128 levels"},
        {"inline tables 200 levels deep", deep_inline, "nested deeper than 128 levels"},
        // Depending on the build, toml++'s own check or its parser stops it.
        {"bad time value", "a = 1979-05-27T=7:32:00Z\n", ""},
        {"NUL in a table header", std::string("[\0]\n", 4), "line 1: a control character (U+0000)"},
        {"control characters before a non-ASCII letter",
         std::string("a = 395\x19\0''.\0\0\0'\x07\0\0\0"
                     "44C\x01:\u00e9C",
                     28),
         "line 1: a control character"},
        {"non-ASCII letter in a bare key", "user_email = \"a@b.c\"\ncl\u00e9 = 1\n",
         "line 2: a non-ASCII character"},
        {"non-ASCII space after a value", "a = 1\u00a0\n", "line 1: a non-ASCII character"},
        {"non-ASCII after a line-ending backslash", "a = \"\"\"x\\\n  \u00e9\"\"\"\n",
         "line 2: a non-ASCII character after a backslash"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::write_text(path, row.content);
        try {
            load_config(path);
            ADD_FAILURE() << "loaded";
        } catch (const InvalidConfigError& error) {
            EXPECT_NE(std::string(error.what()).find(row.detail), std::string::npos) << error.what();
        }
        EXPECT_FALSE(config_detail::initialize_from_file_at(path));
        EXPECT_EQ(test::read_file(path), row.content);
    }
}

TEST_F(ConfigFile, NonAsciiInsideQuotesAndCommentsStillReads) {
    test::write_text(path,
                     "\xEF\xBB\xBF# caf\u00e9 \u6771\u4eac\n"
                     "user_email = \"z\u00f6e@example.com\" # \u00e9\n"
                     "user_git_username = 'Zo\u00eb'\n"
                     "user_id = \"u\"\n"
                     "organization_id = \"o\"\n"
                     "user_full_name = \"\"\"Zo\u00eb \\\n    Angstr\u00f6m\"\"\"\n"
                     "\"cl\u00e9\" = \"\u00e9\"\n"
                     "[\"table \u00e9\"]\n"
                     "'k\u00e9y' = ['''\u00e9\n\u00e9''', \"\u00e9\"]\n");
    const UserConfig config = load_config(path);
    EXPECT_EQ(config.user_email, "z\u00f6e@example.com");
    EXPECT_EQ(config.user_git_username, "Zo\u00eb");
    EXPECT_EQ(config.user_full_name, "Zo\u00eb Angstr\u00f6m");
}

TEST_F(ConfigFile, StartUpLoadsAGoodFileAndSendsEveryOtherCaseToOnboarding) {
    test::LogCapture capture;
    EXPECT_FALSE(config_detail::initialize_from_file_at(path));
    EXPECT_EQ(capture.messages().back(),
              "No config file found at " + path.string() + ", will require onboarding");

    const std::string broken = "user_email = \"a@b.c\"\nis_error_reporting_enabled = \"yes\"\n";
    test::write_text(path, broken);
    EXPECT_FALSE(config_detail::initialize_from_file_at(path));
    EXPECT_TRUE(capture.messages().back().starts_with(
        "Failed to load config, will require onboarding: Unhandled error loading your config file:\n"));
    EXPECT_EQ(test::read_file(path), broken);
    EXPECT_EQ(get_user_config_instance(), get_default_user_config_instance());

    test::write_text(path, "not = [valid");
    EXPECT_FALSE(config_detail::initialize_from_file_at(path));
    EXPECT_EQ(test::read_file(path), "not = [valid");

    save_config(sample_config(), path);
    EXPECT_TRUE(config_detail::initialize_from_file_at(path));
    EXPECT_EQ(get_user_config_instance(), sample_config());
}

TEST(TelemetryLevels, EachLevelSetsTheSixFlagsTogether) {
    struct Row {
        TelemetryLevel level;
        PrivacySettings expected;
    };
    const std::vector<Row> rows = {
        {0, {}},
        {1, {.is_error_reporting_enabled = true}},
        {2, {.is_error_reporting_enabled = true, .is_product_analytics_enabled = true}},
        {3,
         {.is_error_reporting_enabled = true,
          .is_product_analytics_enabled = true,
          .is_llm_logs_enabled = true}},
        {4,
         {.is_error_reporting_enabled = true,
          .is_product_analytics_enabled = true,
          .is_llm_logs_enabled = true,
          .is_session_recording_enabled = false,
          .is_repo_backup_enabled = false,
          .is_full_contribution = true}},
    };
    const UserConfig everything_on = evolve(sample_config(), [](UserConfig& draft) {
        draft.is_session_recording_enabled = true;
        draft.is_repo_backup_enabled = true;
        draft.is_full_contribution = true;
    });
    for (const auto& row : rows) {
        SCOPED_TRACE(row.level);
        const UserConfig updated = update_user_consent_level(everything_on, row.level);
        EXPECT_EQ(updated.privacy_settings(), row.expected);
        EXPECT_EQ(updated.user_email, everything_on.user_email);
        EXPECT_EQ(updated.anthropic_api_key, everything_on.anthropic_api_key);
    }
    EXPECT_THROW(update_user_consent_level(everything_on, 5), ValueError);
    EXPECT_THROW(update_user_consent_level(everything_on, -1), ValueError);
}

TEST(DefaultUserConfig, OneAnonymousConfigurationPerProcess) {
    const UserConfig& first = get_default_user_config_instance();
    const UserConfig& second = get_default_user_config_instance();
    EXPECT_EQ(&first, &second);
    EXPECT_TRUE(is_hex_id(get_execution_instance_id()));
    EXPECT_EQ(first.user_id, get_execution_instance_id());
    EXPECT_EQ(first.organization_id, first.user_id);
    EXPECT_EQ(first.instance_id, first.user_id);
    EXPECT_TRUE(is_hex_id(first.anonymous_access_token.unwrap()));
    EXPECT_NE(first.anonymous_access_token.unwrap(), first.user_id);
    EXPECT_EQ(first.user_email, "");
    EXPECT_EQ(first.privacy_settings(), TELEMETRY_LEVEL_TO_PRIVACY_SETTINGS[MINIMUM_TELEMETRY_LEVEL]);
    EXPECT_FALSE(first.is_privacy_policy_consented);
    EXPECT_FALSE(first.is_telemetry_level_set);
    EXPECT_EQ(get_user_config_instance(), first);
}

TEST(TelemetryInfo, AnalyticsProjectFollowsUseProdPosthogAndCarriesNoKeys) {
    struct Row {
        const char* value;
        const char* expected_token;
        const char* expected_log;
    };
    const std::vector<Row> rows = {
        {"1", "phc_production", "Using production posthog instance."},
        {"TRUE", "phc_production", "Using production posthog instance."},
        {"0", "phc_development", "Using developer posthog instance."},
        {"false", "phc_development", "Using developer posthog instance."},
    };
    const test::ScopedEnvironment keys{{std::string(kPosthogProductionKeyVariable), "phc_production"},
                                       {std::string(kPosthogDevelopmentKeyVariable), "phc_development"}};
    set_user_config_instance(sample_config());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        const test::ScopedEnvironment environment{{"USE_PROD_POSTHOG", row.value}};
        test::LogCapture capture;
        const auto info = get_telemetry_info();
        EXPECT_EQ(info.posthog_token, row.expected_token);
        EXPECT_EQ(info.posthog_api_host, kPosthogApiHost);
        EXPECT_EQ(info.sentry_dsn, get_build_metadata().sentry_dsn);
        EXPECT_EQ(info.drovanel_version, get_version());
        const auto messages = capture.messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), row.expected_log), messages.end());
        EXPECT_EQ(info.user_config.user_id, "user-1");
        EXPECT_EQ(info.user_config.anthropic_api_key, std::nullopt);
    }
    {
        const test::ScopedEnvironment environment{{"USE_PROD_POSTHOG", "yes"}};
        EXPECT_THROW(get_telemetry_info(), ValueError);
    }
    set_user_config_instance(std::nullopt);
    EXPECT_EQ(get_onboarding_telemetry_info().user_config.user_id, get_execution_instance_id());
}

}  // namespace drovanel
