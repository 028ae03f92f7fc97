#include "core/llm/response_cache.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <unordered_map>

#include <openssl/evp.h>
#include <stdlib.h>

#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/secrets/secret.hpp"
#include "core/utils/files.hpp"

namespace drovanel::llm {
namespace {

std::filesystem::path home_folder() {
    const char* home = ::getenv("HOME");
    return home != nullptr && *home != '\0' ? std::filesystem::path(home) : std::filesystem::path("/");
}

std::filesystem::path folder_from_environment(const char* name, std::string_view fallback) {
    const char* value = ::getenv(name);
    if (value != nullptr && *value != '\0') return value;
    return home_folder() / fallback;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// The key and value of an entry file; absent (with the reason) when the file is not a whole entry.
struct Entry {
    std::string key;
    std::string value;
};

std::optional<Entry> parse_entry(const std::string& text, std::string& why) {
    const json::Json envelope = json::Json::parse(text, nullptr, false);
    if (envelope.is_discarded() || !envelope.is_object()) {
        why = "not JSON";
        return std::nullopt;
    }
    auto key = envelope.find("key");
    auto value = envelope.find("value");
    auto digest = envelope.find("digest");
    if (key == envelope.end() || value == envelope.end() || digest == envelope.end() || !key->is_string() ||
        !value->is_string() || !digest->is_string()) {
        why = "fields missing";
        return std::nullopt;
    }
    if (sha256_hex(value->get_ref<const std::string&>()) != digest->get_ref<const std::string&>()) {
        why = "digest does not match";
        return std::nullopt;
    }
    return Entry{key->get<std::string>(), value->get<std::string>()};
}

}  // namespace

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::string mask_secrets(std::string_view text) {
    static const std::regex kHeader(
        R"re(((?:authorization|proxy-authorization|x-api-key|api[_-]key|anthropic[_-]api[_-]key|openai[_-]api[_-]key)"?\s*[:=]\s*"?)[^"\r\n,}]+)re",
        std::regex::icase);
    static const std::regex kKey(R"(\bsk-[A-Za-z0-9_\-]{16,}|\bAKIA[0-9A-Z]{16}\b)");
    std::string masked = std::regex_replace(std::string(text), kHeader, "$1" + std::string(kSecretMask));
    return std::regex_replace(masked, kKey, std::string(kSecretMask));
}

json::Json mask_secrets_in_tree(const json::Json& tree) {
    if (tree.is_string()) return mask_secrets(tree.get_ref<const std::string&>());
    if (tree.is_array()) {
        json::Json out = json::Json::array();
        for (const auto& item : tree) out.push_back(mask_secrets_in_tree(item));
        return out;
    }
    if (tree.is_object()) {
        json::Json out = json::Json::object();
        for (const auto& item : tree.items())
            out[mask_secrets(item.key())] = mask_secrets_in_tree(item.value());
        return out;
    }
    return tree;
}

void log_unreadable_cache_entry(const std::filesystem::path& path, std::string_view why) {
    log::warning("Ignoring unreadable response cache entry {}: {}", path.string(), why);
}

std::shared_ptr<DiskStore> DiskStore::for_folder(const std::filesystem::path& folder) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::weak_ptr<DiskStore>> stores;
    const std::string id = std::filesystem::weakly_canonical(folder).string();
    std::lock_guard lock(mutex);
    if (auto store = stores[id].lock()) return store;
    auto store = std::make_shared<DiskStore>(folder);
    stores[id] = store;
    return store;
}

DiskStore::DiskStore(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
}

std::filesystem::path DiskStore::entry_path(const std::string& key) const {
    return folder_ / (sha256_hex(key) + ".json");
}

std::optional<std::string> DiskStore::get(const std::string& key) const {
    const std::filesystem::path path = entry_path(key);
    std::optional<std::string> text = read_whole(path);
    if (!text) return std::nullopt;
    std::string why;
    std::optional<Entry> entry = parse_entry(*text, why);
    if (!entry) {
        log_unreadable_cache_entry(path, why);
        return std::nullopt;
    }
    if (entry->key != key) {
        log_unreadable_cache_entry(path, "it holds another key");
        return std::nullopt;
    }
    return std::move(entry->value);
}

bool DiskStore::set(const std::string& key, const std::string& text) const {
    json::Json envelope = json::Json::object();
    envelope["key"] = key;
    envelope["digest"] = sha256_hex(text);
    envelope["value"] = text;
    const std::string content = json::to_text(envelope);
    atomic_writer_to(entry_path(key),
                     [&](const std::filesystem::path& temporary) {
                         std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
                         out << content;
                         out.close();
                         if (!out)
                             throw Error("Could not write the response cache entry " + temporary.string());
                     },
                     {.replace_if_exists = true});
    return true;
}

bool DiskStore::remove(const std::string& key) const {
    return std::filesystem::remove(entry_path(key));
}

std::vector<std::string> DiskStore::keys(bool reverse) const {
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
    for (const auto& file : std::filesystem::directory_iterator(folder_)) {
        if (!file.is_regular_file() || file.path().extension() != ".json") continue;
        std::error_code error;
        const auto time = file.last_write_time(error);
        std::optional<std::string> text = read_whole(file.path());
        if (!text || error) continue;
        std::string why;
        if (std::optional<Entry> entry = parse_entry(*text, why))
            found.emplace_back(time, std::move(entry->key));
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> keys;
    for (auto& [time, key] : found) keys.push_back(std::move(key));
    if (reverse) std::reverse(keys.begin(), keys.end());
    return keys;
}

std::filesystem::path get_default_llm_response_cache() {
    return folder_from_environment("RESPONSE_CACHE_PATH", ".llm_response_cache");
}

std::filesystem::path get_default_count_tokens_cache() {
    return folder_from_environment("COUNT_TOKENS_CACHE_PATH", ".count_tokens_cache");
}

std::filesystem::path get_test_llm_response_cache() {
    return home_folder() / ".llm_test_response_cache";
}

}  // namespace drovanel::llm
