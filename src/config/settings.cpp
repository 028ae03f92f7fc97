#include "config/settings.hpp"

#include <cctype>
#include <charconv>

#include <pwd.h>
#include <unistd.h>

#include "config/version.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"

namespace drovanel {
namespace settings_detail {

using json::Json;

constexpr std::string_view kSettingsType = "DrovanelSettings";

std::string_view variable_of(std::string_view field) {
    if (field == "BACKEND_PORT") return "DROVANEL_API_PORT";
    if (field == "FRONTEND_PORT") return "DROVANEL_FRONTEND_PORT";
    return field;
}

std::string trimmed_lower(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

template <class T>
struct Unoptional {
    using type = T;
};
template <class T>
struct Unoptional<std::optional<T>> {
    using type = T;
};

// The JSON value of an environment text for a field of type T; throws ValueError when it does not parse.
template <class T>
Json from_text(const std::string& text) {
    if constexpr (std::same_as<T, bool>) {
        std::string word = trimmed_lower(text);
        for (const char* yes : {"1", "true", "t", "yes", "y", "on"}) {
            if (word == yes) return true;
        }
        for (const char* no : {"0", "false", "f", "no", "n", "off"}) {
            if (word == no) return false;
        }
        throw ValueError("Input should be a valid boolean, unable to interpret input");
    } else if constexpr (std::same_as<T, int>) {
        std::string word = trimmed_lower(text);
        int value = 0;
        auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (error != std::errc() || end != word.data() + word.size() || word.empty()) {
            throw ValueError("Input should be a valid integer, unable to parse string as an integer");
        }
        return value;
    } else {
        return text;
    }
}

// Reads every field of record type T that the environment names; `variable_name` maps a field to
// its variable. Bad texts become issues located at the variable.
template <class T, class VariableName>
Json read_fields(const std::map<std::string, std::string>& variables, VariableName variable_name,
                 std::string_view issue_prefix, std::vector<ValidationIssue>& issues) {
    Json data = Json::object();
    boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
        using Field = std::remove_cvref_t<decltype(std::declval<T&>().*member.pointer)>;
        if constexpr (!Record<Field>) {
            std::string variable(variable_name(member.name));
            auto found = variables.find(variable);
            if (found == variables.end()) return;
            try {
                data[member.name] = from_text<typename Unoptional<Field>::type>(found->second);
            } catch (const ValueError& error) {
                issues.push_back({std::string(issue_prefix) + variable, error.what()});
            }
        }
    });
    return data;
}

Json read_testing(const SettingsSource& source, std::vector<ValidationIssue>& issues) {
    Json testing = Json::object();
    if (auto text = source.get("TESTING")) {
        try {
            testing = json::parse_text(*text, kSettingsType);
        } catch (const ValidationError&) {  // malformed, a number out of range, too deep
            issues.push_back({"TESTING", "Input should be a JSON object"});
        }
    }
    auto nested = source.with_prefix("TESTING__");
    Json from_variables = read_fields<TestingConfig>(
        nested, [](std::string_view field) { return field; }, "TESTING__", issues);
    // A TESTING that is no object is refused on its own; the variables cannot be merged into it.
    if (!testing.is_object()) return testing;
    // Names under the prefix that are no field of the group are refused like any unknown key.
    for (const auto& [name, value] : nested) {
        if (!from_variables.contains(name) && !testing.contains(name)) testing[name] = value;
    }
    testing.update(from_variables);
    return testing;
}

std::string located(std::string_view location) {
    // Field paths name the variable they were read from.
    std::string text(location);
    for (std::string_view port : {"BACKEND_PORT", "FRONTEND_PORT"}) {
        if (text == port) return std::string(variable_of(port));
    }
    if (text.starts_with("TESTING.")) text.replace(0, 8, "TESTING__");
    return text;
}

std::filesystem::path home_folder(const SettingsSource& source) {
    if (auto home = source.get("HOME"); home && !home->empty()) return *home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return std::filesystem::current_path();
}

}  // namespace settings_detail

DrovanelSettings DrovanelSettings::from_source(const SettingsSource& source,
                                               const std::filesystem::path& data_folder) {
    using namespace settings_detail;
    std::vector<ValidationIssue> issues;
    std::map<std::string, std::string> variables;
    boost::mp11::mp_for_each<record_members<DrovanelSettings>>([&](auto member) {
        std::string variable(variable_of(member.name));
        if (auto value = source.get(variable)) variables.emplace(variable, *value);
    });
    Json data = read_fields<DrovanelSettings>(variables, variable_of, "", issues);
    data["TESTING"] = read_testing(source, issues);
    if (!issues.empty()) throw ValidationError(std::string(kSettingsType), std::move(issues));

    const auto absolute_folder = std::filesystem::absolute(data_folder);
    if (!data.contains("DATABASE_URL"))
        data["DATABASE_URL"] = "sqlite:///" + (absolute_folder / "database.db").string();
    if (!data.contains("LOG_PATH")) data["LOG_PATH"] = default_log_path(absolute_folder).string();
    if (!data.contains("TASK_SYNC_DIR")) {
        data["TASK_SYNC_DIR"] = (std::filesystem::temp_directory_path() / "task_sync").string();
    }
    try {
        return model_load<DrovanelSettings>(data);
    } catch (const ValidationError& error) {
        std::vector<ValidationIssue> renamed;
        for (const auto& issue : error.issues()) renamed.push_back({located(issue.location), issue.message});
        throw ValidationError(std::string(kSettingsType), std::move(renamed));
    }
}

DrovanelSettings DrovanelSettings::load() {
    return from_source(SettingsSource::of_process(), get_drovanel_folder());
}

void DrovanelSettings::validate() const {
    if (!TELVO_GATEWAY_BASE_URL.empty() && !TELVO_GATEWAY_BASE_URL.ends_with('/')) {
        throw ValidationError(std::string(settings_detail::kSettingsType),
                              {{"TELVO_GATEWAY_BASE_URL", "base_url must be empty or end with a slash '/'"}});
    }
    if (!IMAGE_CDN_BASE_URL.ends_with('/')) {
        throw ValidationError(std::string(settings_detail::kSettingsType),
                              {{"IMAGE_CDN_BASE_URL", "the image download URL must end with a slash '/'"}});
    }
    if (MAX_WEBSOCKET_STREAMS < 1) {
        throw ValidationError(std::string(settings_detail::kSettingsType),
                              {{"MAX_WEBSOCKET_STREAMS", "at least one stream must be allowed"}});
    }
}

std::filesystem::path compute_drovanel_folder(const SettingsSource& source, bool is_dev_build) {
    if (auto folder = source.get("DROVANEL_FOLDER"); folder && !folder->empty()) return *folder;
    return settings_detail::home_folder(source) / (is_dev_build ? ".dev_drovanel" : ".drovanel");
}

const std::filesystem::path& get_drovanel_folder() {
    static const std::filesystem::path folder = [] {
        auto source = SettingsSource::of_process();
        auto path = compute_drovanel_folder(source, is_dev_build());
        std::filesystem::create_directories(path);
        if (auto variable = source.get("DROVANEL_FOLDER"); variable && !variable->empty()) {
            log::debug("Using '{}' for get_drovanel_folder() because the DROVANEL_FOLDER env is set",
                       path.string());
        } else if (is_dev_build()) {
            log::debug("Using '{}' for get_drovanel_folder() because is_dev_build() is True", path.string());
        } else {
            log::debug("Using default '{}' for get_drovanel_folder()", path.string());
        }
        return path;
    }();
    return folder;
}

std::filesystem::path default_log_path(const std::filesystem::path& data_folder) {
    return data_folder / "logs";
}

}  // namespace drovanel
