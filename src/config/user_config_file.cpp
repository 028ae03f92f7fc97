#include "config/user_config_file.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include "config/credentials.hpp"
#include "config/settings.hpp"
#include "config/toml_document.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/text/utf8.hpp"
#include "core/utils/text.hpp"
#include "core/utils/unique_fd.hpp"

namespace drovanel {
namespace config_detail {

struct CurrentUserConfig {
    std::mutex mutex;
    std::optional<UserConfig> config;
};

CurrentUserConfig& current_user_config() {
    static CurrentUserConfig current;
    return current;
}

std::string random_hex_id() {
    std::string bytes(64, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw Error("Could not read random bytes");
        filled += static_cast<std::size_t>(count);
    }
    return hash_string(bytes);
}

// --- TOML writing: our own, so that keys stay in field order.

void append_toml_string(std::string& out, std::string_view raw) {
    const std::string text = decode_utf8_lossy(raw);
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (const char c : key) {
        const bool is_allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '_' || c == '-';
        if (!is_allowed) return false;
    }
    return true;
}

void append_toml_key(std::string& out, std::string_view key) {
    if (is_bare_key(key)) {
        out += key;
    } else {
        append_toml_string(out, key);
    }
}

void append_toml_value(std::string& out, const json::Json& value) {
    if (value.is_string()) {
        append_toml_string(out, value.get_ref<const std::string&>());
    } else if (value.is_boolean()) {
        out += value.get<bool>() ? "true" : "false";
    } else if (value.is_number_integer()) {
        out += value.dump();
    } else if (value.is_number_float()) {
        const double number = value.get<double>();
        std::string text = fmt::format("{}", number);
        if (std::isfinite(number) && text.find_first_of(".e") == std::string::npos) text += ".0";
        out += text;
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t index = 0; index < value.size(); ++index) {
            if (index > 0) out += ", ";
            append_toml_value(out, value[index]);
        }
        out += ']';
    } else if (value.is_object()) {
        out += '{';
        bool is_first = true;
        for (const auto& [key, item] : value.items()) {
            if (item.is_null()) continue;
            if (!is_first) out += ", ";
            is_first = false;
            append_toml_key(out, key);
            out += " = ";
            append_toml_value(out, item);
        }
        out += '}';
    } else {
        throw TypeError("TOML has no form for " + value.dump());
    }
}

std::string user_config_toml_text(const UserConfig& config) {
    std::string out;
    const json::Json fields = model_dump(config, {.is_secret_revealed = true});
    for (const auto& [key, value] : fields.items()) {
        if (value.is_null()) continue;
        append_toml_key(out, key);
        out += " = ";
        append_toml_value(out, value);
        out += '\n';
    }
    return out;
}

// --- TOML reading: toml_document gives the values, the record codec validates them.

InvalidConfigError invalid_config(std::string_view detail);

// The whole file; InvalidConfigError when it cannot be read.
std::string read_config_text(const std::filesystem::path& config_path) {
    const UniqueFd fd(::open(config_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open())
        throw invalid_config(fmt::format("Cannot open {}: {}", config_path.string(), std::strerror(errno)));
    std::string text;
    char buffer[8192];
    while (true) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            const int error = errno;
            throw invalid_config(
                fmt::format("Cannot read {}: {}", config_path.string(), std::strerror(error)));
        }
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

bool has_field(const json::Json& data, std::string_view name) {
    return data.contains(std::string(name)) || data.contains(to_camel_case(name));
}

InvalidConfigError invalid_config(std::string_view detail) {
    return InvalidConfigError(fmt::format("Unhandled error loading your config file:\n{}", detail),
                              std::current_exception());
}

bool initialize_from_file_at(const std::filesystem::path& config_path) {
    std::error_code error;
    if (!std::filesystem::exists(config_path, error)) {
        log::info("No config file found at {}, will require onboarding", config_path.string());
        return false;
    }
    try {
        set_user_config_instance(load_config(config_path));
        return true;
    } catch (const InvalidConfigError& invalid) {
        log::info("Failed to load config, will require onboarding: {}", invalid.what());
        return false;
    }
}

}  // namespace config_detail

UserConfig get_user_config_instance() {
    auto& current = config_detail::current_user_config();
    {
        const std::lock_guard lock(current.mutex);
        if (current.config) return *current.config;
    }
    return get_default_user_config_instance();
}

std::optional<UserConfig> get_user_config_instance_if_set() {
    auto& current = config_detail::current_user_config();
    const std::lock_guard lock(current.mutex);
    return current.config;
}

void set_user_config_instance(std::optional<UserConfig> config) {
    log::debug("Setting global user config instance (email={})",
               config ? config->user_email : std::string("None"));
    auto& current = config_detail::current_user_config();
    const std::lock_guard lock(current.mutex);
    current.config = std::move(config);
}

const std::string& get_execution_instance_id() {
    static const std::string id = config_detail::random_hex_id();
    return id;
}

UserConfig update_user_consent_level(const UserConfig& user_config, TelemetryLevel telemetry_level) {
    if (telemetry_level < 0 ||
        telemetry_level >= static_cast<int>(TELEMETRY_LEVEL_TO_PRIVACY_SETTINGS.size())) {
        throw ValueError(fmt::format("Unknown telemetry level: {}", telemetry_level));
    }
    const PrivacySettings& settings =
        TELEMETRY_LEVEL_TO_PRIVACY_SETTINGS[static_cast<std::size_t>(telemetry_level)];
    return evolve(user_config, [&](UserConfig& draft) {
        draft.is_error_reporting_enabled = settings.is_error_reporting_enabled;
        draft.is_product_analytics_enabled = settings.is_product_analytics_enabled;
        draft.is_llm_logs_enabled = settings.is_llm_logs_enabled;
        draft.is_session_recording_enabled = settings.is_session_recording_enabled;
        draft.is_repo_backup_enabled = settings.is_repo_backup_enabled;
        draft.is_full_contribution = settings.is_full_contribution;
    });
}

std::filesystem::path get_config_path() {
    return get_drovanel_folder() / "config.toml";
}

UserConfig load_config(const std::filesystem::path& config_path) {
    std::error_code error;
    if (!std::filesystem::exists(config_path, error)) {
        throw AssertionError("Config file does not exist at " + config_path.string());
    }
    const std::string text = config_detail::read_config_text(config_path);
    json::Json data;
    try {
        data = parse_toml_document(text, config_path.string());
    } catch (const InvalidTomlError& invalid) {
        // Not TOML: the same as content that does not validate.
        throw config_detail::invalid_config(invalid.what());
    }
    if (!config_detail::has_field(data, "anonymous_access_token")) {
        data["anonymous_access_token"] = config_detail::random_hex_id();
    }
    if (!config_detail::has_field(data, "instance_id")) data["instance_id"] = get_execution_instance_id();
    try {
        return model_load<UserConfig>(data);
    } catch (const ValidationError& invalid) {
        throw config_detail::invalid_config(invalid.what());
    }
}

void save_config(const UserConfig& config, const std::filesystem::path& config_path) {
    if (!config_path.parent_path().empty()) std::filesystem::create_directories(config_path.parent_path());
    config_detail::write_private_file_atomically(config_path, config_detail::user_config_toml_text(config));
}

const UserConfig& get_default_user_config_instance() {
    static const UserConfig config = [] {
        const std::string& id = get_execution_instance_id();
        const UserConfig anonymous{
            .user_email = "",
            .user_git_username = "",
            .user_id = id,
            .anonymous_access_token = Secret(config_detail::random_hex_id()),
            .organization_id = id,
            .instance_id = id,
            .is_privacy_policy_consented = false,
            .is_telemetry_level_set = false,
        };
        return update_user_consent_level(anonymous, MINIMUM_TELEMETRY_LEVEL);
    }();
    return config;
}

bool initialize_from_file() {
    return config_detail::initialize_from_file_at(get_config_path());
}

}  // namespace drovanel
