#include "config/credentials.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/models/json.hpp"
#include "core/utils/files.hpp"
#include "core/utils/unique_fd.hpp"

namespace drovanel {

const std::string kMaskedRefreshToken = "sk-ant-ort01-" + std::string(86, 'x') + "-" + std::string(8, 'x');

namespace config_detail {

void append_spaced_json(std::string& out, const json::Json& value) {
    if (value.is_object()) {
        out += '{';
        bool is_first = true;
        for (const auto& [key, item] : value.items()) {
            if (!is_first) out += ", ";
            is_first = false;
            append_spaced_json(out, json::Json(key));
            out += ": ";
            append_spaced_json(out, item);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t index = 0; index < value.size(); ++index) {
            if (index > 0) out += ", ";
            append_spaced_json(out, value[index]);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', true, json::Json::error_handler_t::replace);
    }
}

std::string dump_spaced_json(const json::Json& value) {
    std::string out;
    append_spaced_json(out, value);
    return out;
}

[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path, int error) {
    const std::error_code code(error, std::generic_category());
    throw FileSystemError(fmt::format("{} {}: {}", what, path.string(), code.message()), code, path);
}

void write_private_file_atomically(const std::filesystem::path& path, std::string_view text) {
    atomic_writer_to(path,
                     [&](const std::filesystem::path& temporary_file) {
                         UniqueFd descriptor(
                             ::open(temporary_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
                         if (!descriptor.is_open()) throw_errno("Could not create", temporary_file, errno);
                         std::size_t written = 0;
                         while (written < text.size()) {
                             const ssize_t count =
                                 ::write(descriptor.get(), text.data() + written, text.size() - written);
                             if (count < 0 && errno == EINTR) continue;
                             if (count < 0) throw_errno("Could not write", temporary_file, errno);
                             written += static_cast<std::size_t>(count);
                         }
                         if (::fsync(descriptor.get()) != 0)
                             throw_errno("Could not flush", temporary_file, errno);
                         if (const int error = descriptor.close(); error != 0) {
                             throw_errno("Could not close", temporary_file, error);
                         }
                     },
                     {.replace_if_exists = true});
}

}  // namespace config_detail

std::string ClaudeOauthCredentials::convert_to_claude_code_credentials_json(bool mask_refresh_token) const {
    json::Json oauth = json::Json::object();
    oauth["accessToken"] = access_token.unwrap();
    oauth["refreshToken"] = mask_refresh_token ? kMaskedRefreshToken : refresh_token.unwrap();
    oauth["expiresAt"] = expires_at_unix_ms;
    oauth["scopes"] = scopes;
    oauth["subscriptionType"] = subscription_type;
    json::Json file = json::Json::object();
    file["claudeAiOauth"] = std::move(oauth);
    return config_detail::dump_spaced_json(file);
}

void ClaudeGlobalConfiguration::validate() const {
    if (settings && !settings->is_object()) {
        throw ValidationError("ClaudeGlobalConfiguration", {{"settings", "Input should be a JSON object"}});
    }
}

void ProjectConfiguration::validate() const {
    if (claude_workspace_settings && !claude_workspace_settings->is_object()) {
        throw ValidationError("ProjectConfiguration",
                              {{"claude_workspace_settings", "Input should be a JSON object"}});
    }
}

std::string credentials_file_text(const AnthropicCredentials& anthropic_credentials) {
    const Credentials credentials{anthropic_credentials};
    return config_detail::dump_spaced_json(model_dump(credentials, {.is_secret_revealed = true}));
}

void populate_anthropic_credentials_file(const std::filesystem::path& path,
                                         const AnthropicCredentials& anthropic_credentials) {
    if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path());
    config_detail::write_private_file_atomically(path, credentials_file_text(anthropic_credentials));
}

DROVANEL_DEFINE_JSON(Credentials);
DROVANEL_DEFINE_JSON(TokenResponse);
DROVANEL_DEFINE_JSON(GlobalAnthropicConfiguration);
DROVANEL_DEFINE_JSON(ProjectConfiguration);

}  // namespace drovanel
