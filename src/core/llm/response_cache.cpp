#include "core/llm/response_cache.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>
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
    std::optional<Timestamp> expire_time;
    std::optional<std::string> tag;
};

bool is_transient(const std::error_code& error) {
    return error == std::errc::interrupted || error == std::errc::resource_unavailable_try_again ||
           error == std::errc::device_or_resource_busy || error == std::errc::text_file_busy;
}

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
    Entry entry{key->get<std::string>(), value->get<std::string>(), std::nullopt, std::nullopt};
    if (auto expire = envelope.find("expire_time"); expire != envelope.end() && !expire->is_null()) {
        if (!expire->is_number_integer()) {
            why = "expiry time not a number";
            return std::nullopt;
        }
        entry.expire_time = Timestamp(std::chrono::microseconds(expire->get<std::int64_t>()));
    }
    if (auto tag = envelope.find("tag"); tag != envelope.end() && !tag->is_null()) {
        if (!tag->is_string()) {
            why = "tag not a text";
            return std::nullopt;
        }
        entry.tag = tag->get<std::string>();
    }
    return entry;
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

DiskStore::DiskStore(std::filesystem::path folder, StoreOptions options)
    : folder_(std::move(folder)), options_(std::move(options)) {
    std::filesystem::create_directories(folder_);
}

Timestamp DiskStore::now() const {
    return options_.now ? options_.now() : get_current_time();
}

template <class F>
auto DiskStore::attempt(std::string_view name, bool retry, F&& operation) const
    -> std::optional<decltype(operation())> {
    for (int attempt = 1;; ++attempt) {
        try {
            if (options_.before_file_operation) options_.before_file_operation(name);
            return operation();
        } catch (const std::system_error& error) {
            if (!is_transient(error.code())) throw;
            if (!retry || attempt == kStoreAttempts) {
                log::warning("Response cache {} in {} failed: {}", name, folder_.string(), error.what());
                return std::nullopt;
            }
            // Transient by definition: a short pause lets the other side finish.
            std::this_thread::sleep_for(std::chrono::milliseconds(attempt * 5));
        }
    }
}

std::uintmax_t DiskStore::size_on_disk() const {
    const std::lock_guard lock(size_mutex_);
    if (!size_) {
        std::uintmax_t total = 0;
        for (const auto& file : std::filesystem::directory_iterator(folder_)) {
            std::error_code error;
            if (file.path().extension() == ".json" && file.is_regular_file(error)) {
                const auto size = file.file_size(error);
                if (!error) total += size;
            }
        }
        size_ = total;
    }
    return *size_;
}

std::filesystem::path DiskStore::entry_path(const std::string& key) const {
    return folder_ / (sha256_hex(key) + ".json");
}

std::optional<StoredEntry> DiskStore::read_entry(const std::string& key, bool retry) const {
    const std::filesystem::path path = entry_path(key);
    std::optional<std::optional<std::string>> text = attempt("read", retry, [&] { return read_whole(path); });
    if (!text || !*text) return std::nullopt;
    std::string why;
    std::optional<Entry> entry = parse_entry(**text, why);
    if (!entry) {
        log_unreadable_cache_entry(path, why);
        return std::nullopt;
    }
    if (entry->key != key) {
        log_unreadable_cache_entry(path, "it holds another key");
        return std::nullopt;
    }
    return StoredEntry{std::move(entry->value), entry->expire_time, std::move(entry->tag)};
}

std::optional<StoredEntry> DiskStore::get(const std::string& key, const GetOptions& options) const {
    std::optional<StoredEntry> entry = read_entry(key, options.retry);
    if (entry && entry->expire_time && *entry->expire_time <= now()) {
        remove(key, options.retry);
        return std::nullopt;
    }
    return entry;
}

bool DiskStore::set(const std::string& key, const std::string& text, const SetOptions& options) const {
    json::Json envelope = json::Json::object();
    envelope["key"] = key;
    envelope["digest"] = sha256_hex(text);
    envelope["value"] = text;
    if (options.expire) {
        const auto lapse = std::chrono::duration_cast<std::chrono::microseconds>(*options.expire);
        envelope["expire_time"] = (now() + lapse).time_since_epoch().count();
    }
    if (options.tag) envelope["tag"] = *options.tag;
    const std::string content = json::to_text(envelope);
    const std::filesystem::path path = entry_path(key);

    // The limit is kept by the writers of this process; the count starts from what is on disk.
    size_on_disk();
    std::error_code error;
    const std::uintmax_t replaced = std::filesystem::file_size(path, error);
    const std::uintmax_t previous = error ? 0 : replaced;
    {
        const std::lock_guard lock(size_mutex_);
        if (*size_ - previous + content.size() > options_.size_limit) {
            log::warning("Response cache {} is full ({} of {} bytes): not storing another entry",
                         folder_.string(), *size_, options_.size_limit);
            return false;
        }
    }
    const auto written = attempt("write", options.retry, [&] {
        atomic_writer_to(
            path,
            [&](const std::filesystem::path& temporary) {
                std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
                out << content;
                out.close();
                if (!out) throw Error("Could not write the response cache entry " + temporary.string());
            },
            {.replace_if_exists = true});
        return true;
    });
    if (!written) return false;
    {
        const std::lock_guard lock(size_mutex_);
        *size_ = *size_ - std::min(*size_, previous) + content.size();
    }
    if (options.read) {
        std::optional<StoredEntry> stored = read_entry(key, options.retry);
        return stored && stored->text == text;
    }
    return true;
}

bool DiskStore::remove(const std::string& key, bool retry) const {
    const std::filesystem::path path = entry_path(key);
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    const std::optional<bool> removed =
        attempt("remove", retry, [&] { return std::filesystem::remove(path); });
    if (!removed || !*removed) return false;
    const std::lock_guard lock(size_mutex_);
    if (size_ && !error) *size_ -= std::min(*size_, size);
    return true;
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
        std::optional<Entry> entry = parse_entry(*text, why);
        if (entry && !(entry->expire_time && *entry->expire_time <= now()))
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
