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

// toml++ checks its own state with assertions that would abort (or, under NDEBUG, become
// assumptions the compiler may act on) on some malformed files. Here they throw in every build
// type, so such a file is only an invalid configuration. Only this file includes toml++.
namespace drovanel::config_detail {
struct TomlAssertionFailure {
    const char* expression;
};
}  // namespace drovanel::config_detail
#define TOML_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : throw ::drovanel::config_detail::TomlAssertionFailure{#expr})
#pragma push_macro("NDEBUG")
#undef NDEBUG
// Some checks sit in noexcept functions, where a failure still ends the process as before.
#pragma GCC diagnostic push
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wexceptions"
#else
#pragma GCC diagnostic ignored "-Wterminate"
#endif
#include <toml++/toml.h>
#pragma GCC diagnostic pop
#pragma pop_macro("NDEBUG")
#include <cassert>  // again, so that assert follows NDEBUG as before

#include "config/credentials.hpp"
#include "config/settings.hpp"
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

// --- TOML reading: toml++ gives the values, the record codec validates them.

// Far deeper than any configuration; toml++ (and the copy below) recurse once per level.
constexpr std::size_t kMaxTomlNesting = 128;

InvalidConfigError invalid_config(std::string_view detail);

// Refuses, before toml++ sees them, two kinds of text it does not survive: nesting deep enough to
// exhaust the stack, and a non-ASCII character outside strings and comments (toml++ 3.3 reaches
// unreachable code on some; TOML allows them only inside quotes and comments anyway). The depth
// counted is an upper bound: every dotted-key segment, "=", "[" and "{" adds one level.
void check_toml_shape(std::string_view text) {
    std::size_t line = 1;
    std::size_t header_depth = 0;   // of the current [table] or [[array]]
    std::size_t depth = 0;          // at this point of the current statement
    std::vector<std::size_t> open;  // depth at each open "[" or "{" of a value
    bool is_statement_start = true;
    const auto deeper = [&](std::size_t levels) {
        depth += levels;
        if (depth > kMaxTomlNesting)
            throw invalid_config(fmt::format("line {}: nested deeper than {} levels", line, kMaxTomlNesting));
    };
    // Skips a string opening at `index`; returns the index of its last character.
    const auto skip_string = [&](std::size_t index) {
        const char quote = text[index];
        const bool is_multiline = text.substr(index, 3) == std::string(3, quote);
        std::size_t at = index + (is_multiline ? 3 : 1);
        while (at < text.size()) {
            const char c = text[at];
            if (quote == '"' && c == '\\') {
                if (is_multiline) {
                    // toml++ asks whether what follows the backslash (and the whitespace a
                    // line-ending backslash trims) is whitespace: on a non-ASCII character it
                    // reaches unreachable code.
                    std::size_t next = at + 1;
                    while (next < text.size() && (text[next] == ' ' || text[next] == '\t' ||
                                                  text[next] == '\r' || text[next] == '\n')) {
                        if (text[next] == '\n') ++line;
                        ++next;
                    }
                    if (next < text.size() && static_cast<unsigned char>(text[next]) >= 0x80)
                        throw invalid_config(fmt::format(
                            "line {}: a non-ASCII character after a backslash in a multi-line string", line));
                    if (next > at + 1) {
                        at = next;
                        continue;
                    }
                }
                at += 2;
                continue;
            }
            if (c == '\n') {
                if (!is_multiline) return at - 1;  // unterminated: toml++ reports it
                ++line;
            }
            if (c == quote && (!is_multiline || text.substr(at, 3) == std::string(3, quote))) {
                if (!is_multiline) return at;
                at += 3;
                // Up to two more quotes belong to the string: """a"""" ends in a quote.
                for (int extra = 0; extra < 2 && at < text.size() && text[at] == quote; ++extra) ++at;
                return at - 1;
            }
            ++at;
        }
        return text.size() - 1;
    };
    // TOML allows no control character but tab and line ends anywhere, not even in strings; toml++
    // meets some in states that then ask the faulty question above.
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto c = static_cast<unsigned char>(text[index]);
        if (c == '\n') ++line;
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
            throw invalid_config(fmt::format("line {}: a control character (U+{:04X})", line, c));
    }
    line = 1;
    const std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte-order mark
    for (std::size_t index = start; index < text.size(); ++index) {
        const char c = text[index];
        if (c == '"' || c == '\'') {
            index = skip_string(index);
            is_statement_start = false;
        } else if (c == '#') {
            while (index + 1 < text.size() && text[index + 1] != '\n') ++index;
        } else if (c == '\n') {
            ++line;
            if (open.empty()) {
                depth = header_depth;
                is_statement_start = true;
            }
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            throw invalid_config(fmt::format(
                "line {}: a non-ASCII character outside quotes (a bare key holds only ASCII letters, digits, "
                "'_' and '-'; quote other keys)",
                line));
        } else if (c == '[' && is_statement_start && open.empty()) {
            // A table header: its depth counts from the root.
            depth = 0;
            const bool is_array_of_tables = text.substr(index, 2) == "[[";
            if (is_array_of_tables) ++index;
            deeper(is_array_of_tables ? 2 : 1);
            is_statement_start = false;
        } else if (c == '.') {
            deeper(1);
        } else if (c == '=') {
            deeper(1);
            is_statement_start = false;
        } else if (c == '[' || c == '{') {
            deeper(1);
            open.push_back(depth);
            is_statement_start = false;
        } else if (c == ',' && !open.empty()) {
            depth = open.back();
        } else if ((c == ']' || c == '}') && !open.empty()) {
            open.pop_back();
            depth = open.empty() ? depth : open.back();
        } else if (c == ']' && open.empty()) {
            header_depth = depth;  // the end of a header (the second "]" of "[[...]]" changes nothing)
        } else if (c != ' ' && c != '\t' && c != '\r') {
            is_statement_start = false;
        }
    }
}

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

json::Json to_json(const toml::node& node) {
    if (const auto* table = node.as_table()) {
        json::Json object = json::Json::object();
        for (const auto& [key, item] : *table) object[std::string(key.str())] = to_json(item);
        return object;
    }
    if (const auto* array = node.as_array()) {
        json::Json items = json::Json::array();
        for (const auto& item : *array) items.push_back(to_json(item));
        return items;
    }
    if (const auto* text = node.as_string()) return text->get();
    if (const auto* integer = node.as_integer()) return integer->get();
    if (const auto* number = node.as_floating_point()) return number->get();
    if (const auto* boolean = node.as_boolean()) return boolean->get();
    std::ostringstream text;  // dates and times as TOML writes them
    node.visit([&](const auto& value) { text << value; });
    return text.str();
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
    config_detail::check_toml_shape(text);
    json::Json data;
    try {
        data = config_detail::to_json(toml::parse(text, config_path.string()));
    } catch (const toml::parse_error& parse_error) {
        // Not TOML: the same as content that does not validate.
        std::ostringstream detail;
        detail << parse_error;
        throw config_detail::invalid_config(detail.str());
    } catch (const config_detail::TomlAssertionFailure& failure) {
        throw config_detail::invalid_config(
            fmt::format("Not TOML (the parser's check {} failed)", failure.expression));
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
