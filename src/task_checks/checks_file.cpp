#include "task_checks/checks_file.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "config/toml_document.hpp"
#include "config/user_config_file.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "task_checks/check_data.hpp"

namespace drovanel {
namespace checks_file_detail {

// How the file's keys map onto the record; other keys are ignored.
constexpr std::pair<std::string_view, std::string_view> kFieldByKey[] = {
    {"command", "command"},
    {"timeout", "timeout_seconds"},
    {"description", "description"},
    {"is_forked", "is_forked"},
    {"is_local_concurrency_allowed", "is_local_concurrency_allowed"},
    {"trigger", "trigger"},
    {"is_enabled", "is_enabled"},
    {"is_visible", "is_visible"},
};

// A value as the error texts quote it: text as it is, anything else as JSON.
std::string quoted(const json::Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

bool is_trigger_name(const json::Json& value) {
    if (!value.is_string()) return false;
    const auto& name = value.get_ref<const std::string&>();
    return name == "MANUAL" || name == "AGENT_MESSAGE" || name == "FILE_CHANGE";
}

void validate_table(const std::string& key, const json::Json& table) {
    if (const auto source = table.find("source"); source != table.end()) {
        if (!source->is_string() || ascii_upper(source->get<std::string>()) != "USER")
            throw ConfigValidationError(
                fmt::format("Invalid check source ({}), must be ommitted or set to USER", quoted(*source)));
    }
    if (const auto trigger = table.find("trigger"); trigger != table.end() && !is_trigger_name(*trigger)) {
        throw ConfigValidationError(fmt::format("Invalid check trigger ({})", quoted(*trigger)));
    }
    if (const auto name = table.find("name"); name != table.end() && *name != key) {
        throw ConfigValidationError(
            fmt::format("Check name in config ({}) does not match key '{}' -- either omit or make them match",
                        quoted(*name), key));
    }
}

Check check_of_table(const std::string& key, const json::Json& table) {
    validate_table(key, table);
    json::Json fields = {{"name", key}, {"command", ""}};
    for (const auto& [file_key, field] : kFieldByKey) {
        if (const auto value = table.find(file_key); value != table.end())
            fields[std::string(field)] = *value;
    }
    return model_load<Check>(fields);
}

Check check_of_entry(const TomlEntry& entry) {
    if (entry.kind == TomlKind::STRING) {
        Check check{.command = entry.value.get<std::string>(), .name = entry.key};
        check.validate();
        return check;
    }
    if (entry.kind == TomlKind::TABLE) return check_of_table(entry.key, entry.value);
    throw ExpectedCheckConfigParsingError(
        fmt::format("Invalid check data (is a {}, not a dict or str) for key '{}': {}",
                    toml_kind_name(entry.kind), entry.key, quoted(entry.value)));
}

// The entry's own command, as a kept check carries it.
std::string command_of_entry(const TomlEntry& entry) {
    if (entry.kind == TomlKind::STRING) return entry.value.get<std::string>();
    const auto command = entry.value.find("command");
    return command != entry.value.end() && command->is_string() ? command->get<std::string>() : "";
}

Suggestion define_your_own_checks_suggestion() {
    return make_check_suggestion(
        "Define your own custom checks",
        fmt::format("You can define your own custom checks in {}\n\nLearn more here: {}", CHECK_CONFIG_PATH,
                    DROVANEL_CHECKS_DOCS_URL),
        0.0, {VisitLinkSuggestionAction{.url = std::string(DROVANEL_CHECKS_DOCS_URL), .link_text = "Learn"}});
}

Suggestion fix_check_configuration_suggestion(std::string_view error) {
    return make_check_suggestion(
        fmt::format("Fix check configuration in {}", CHECK_CONFIG_PATH),
        fmt::format("Failed to load checks from {} because {}", CHECK_CONFIG_PATH, error), 1.0,
        {UseSuggestionAction{
            .content = fmt::format("Please fix the check configuration in {}\n\nIt failed because:\n{}",
                                   CHECK_CONFIG_PATH, error)}});
}

}  // namespace checks_file_detail

std::vector<Check> load_checks(std::string_view text) {
    using namespace checks_file_detail;
    if (text.empty()) return {};
    std::vector<Check> checks;
    for (const TomlEntry& entry : parse_toml_entries(text, CHECK_CONFIG_PATH)) {
        try {
            checks.push_back(check_of_entry(entry));
        } catch (const ExpectedCheckConfigParsingError&) {
            throw;
        } catch (const ConfigValidationError& invalid) {
            checks.push_back(
                Check{.command = command_of_entry(entry), .name = entry.key, .config_error = invalid.what()});
        } catch (const ValidationError& invalid) {
            checks.push_back(
                Check{.command = command_of_entry(entry), .name = entry.key, .config_error = invalid.what()});
        }
        // A check whose own name or command is unusable cannot even be kept.
        checks.back().validate();
    }
    return checks;
}

std::vector<Check> get_default_checks(bool is_telvo_verify_check_enabled,
                                      std::string_view verifier_run_frequency) {
    std::vector<Check> checks{Check{
        .command = std::nullopt,
        .name = std::string(DROVANEL_SYSTEM_CHECK_NAME),
        .description = "Checks basic system configuration for Drovanel itself.",
        .trigger = CheckTrigger::FILE_CHANGE,
        .source = CheckSource::SYSTEM,
    }};
    if (is_telvo_verify_check_enabled) {
        checks.push_back(Check{
            .command =
                "telvo-cli.sh check --project-path /code --use-internal-config --output-format suggestions",
            .name = std::string(TELVO_VERIFY_CHECK_NAME),
            .description = "Runs telvo_verify with goal from last commit message via MCP",
            .is_local_concurrency_allowed = true,
            .trigger = verifier_run_frequency == "auto" ? CheckTrigger::AGENT_MESSAGE : CheckTrigger::MANUAL,
            .source = CheckSource::USER,
        });
    }
    return checks;
}

std::string current_verifier_run_frequency() {
    const std::optional<UserConfig> user_config = get_user_config_instance_if_set();
    return user_config ? user_config->verifier_run_frequency : "auto";
}

LoadedChecks load_checks_from_environment(const Environment& environment, bool is_telvo_verify_check_enabled,
                                          std::string_view verifier_run_frequency) {
    using namespace checks_file_detail;
    LoadedChecks loaded{.checks = get_default_checks(is_telvo_verify_check_enabled, verifier_run_frequency)};
    std::vector<Check> user_checks;
    try {
        const std::string text =
            environment.read_file(fmt::format("{}/{}", environment.get_workspace_path(), CHECK_CONFIG_PATH));
        user_checks = load_checks(strip_whitespace(text));
    } catch (const FileNotFoundError&) {
        if (!is_telvo_verify_check_enabled) loaded.suggestions.push_back(define_your_own_checks_suggestion());
    } catch (const std::exception& error) {
        if (!dynamic_cast<const InvalidTomlError*>(&error) &&
            !dynamic_cast<const ExpectedCheckConfigParsingError*>(&error)) {
            log::debug("Failed to parse checks.toml: {}", error.what());
        }
        loaded.suggestions.push_back(fix_check_configuration_suggestion(error.what()));
    }
    for (Check& check : user_checks) {
        const auto same_name =
            std::find_if(loaded.checks.begin(), loaded.checks.end(),
                         [&](const Check& built_in) { return built_in.name == check.name; });
        if (same_name != loaded.checks.end()) {
            *same_name = std::move(check);
        } else {
            loaded.checks.push_back(std::move(check));
        }
    }
    return loaded;
}

}  // namespace drovanel
