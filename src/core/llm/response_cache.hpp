#pragma once

// The on-disk cache of LLM outcomes, so that recorded responses can be replayed instead of calling
// the provider again.
//
//   ResponseCache<CachedCostedLanguageModelResponse> cache(get_default_llm_response_cache());
//   cache.run([&](auto& open) {
//       const std::string key = request_cache_key(inputs);
//       if (auto hit = open.get(key)) return *hit;
//       open.set(key, call_the_provider(inputs));
//   });
//
// Layout: one file per entry, named by the SHA-256 of its key, holding the key and the value's typed
// JSON with a digest of it. Entries are written whole (a temporary file renamed into place), so
// concurrent writers of one key leave one whole entry; a corrupt or truncated entry reads as a miss
// (logged), never as a crash or a wrong answer. API keys and authorisation headers in a value are
// masked before it reaches the disk.
//
// The store's own options: `expire` (seconds until the entry lapses: a lapsed entry is a miss and is
// removed), `tag` (a text kept with the entry), `read` (set: read the entry back after writing and
// report whether it holds this value; get: hand over the stored text, not decoded), `expire_time`
// and `tag` (get: hand them over with the value), `retry` (a file operation that fails with a
// transient error - interrupted, busy, try again - is tried again up to kStoreAttempts times; without
// it such a failure makes `set` answer false and `get` miss). The store never evicts: a write that
// would take its entries past the size limit (64 GiB) is refused.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/concurrency/thread_pool.hpp"
#include "core/errors/errors.hpp"
#include "core/llm/llm_records.hpp"
#include "core/models/time.hpp"
#include "core/serialization/typed_json.hpp"

namespace drovanel::llm {

// The most the entries of one store may take on disk: 64 GiB.
inline constexpr std::uintmax_t kStoreSizeLimit = std::uintmax_t{64} << 30;
// How often a file operation is tried with `retry`.
inline constexpr int kStoreAttempts = 5;
// How many gets of one get_all run at once.
inline constexpr std::size_t kGetAllWorkers = 8;

struct SetOptions {
    // Seconds until the entry lapses; none: never.
    std::optional<std::chrono::duration<double>> expire;
    bool read = false;
    std::optional<std::string> tag;
    bool retry = false;
};

struct GetOptions {
    bool read = false;
    bool expire_time = false;
    bool tag = false;
    bool retry = false;
};

struct StoreOptions {
    std::uintmax_t size_limit = kStoreSizeLimit;
    // The time that expiry is measured against; none: the clock.
    std::function<Timestamp()> now;
    // Called before every file operation with its name ("read", "write", "remove"); may throw a
    // std::system_error to stand for a failing disk.
    std::function<void(std::string_view operation)> before_file_operation;
};

// One stored entry as the store hands it over.
struct StoredEntry {
    std::string text;
    std::optional<Timestamp> expire_time;
    std::optional<std::string> tag;
};

// The store behind every cache on one folder in this process.
class DiskStore {
  public:
    // The process's store for `folder` (made, with the folder, on first use).
    static std::shared_ptr<DiskStore> for_folder(const std::filesystem::path& folder);

    explicit DiskStore(std::filesystem::path folder, StoreOptions options = {});

    // The stored entry of the key; absent when there is none, it lapsed or it is unreadable.
    std::optional<StoredEntry> get(const std::string& key, const GetOptions& options = {}) const;
    // Stores the text whole under the key, replacing any earlier one; false when the size limit or
    // a transient failure (without retry) refused it, or `read` found another value there after.
    bool set(const std::string& key, const std::string& text, const SetOptions& options = {}) const;
    // Whether there was an entry.
    bool remove(const std::string& key, bool retry = false) const;
    // Keys in the order they were last written (oldest first), or the reverse.
    std::vector<std::string> keys(bool reverse = false) const;
    // What the entries take on disk, in bytes.
    std::uintmax_t size_on_disk() const;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path entry_path(const std::string& key) const;

  private:
    Timestamp now() const;
    // Runs `operation`, again after a transient failure when `retry`; absent after a transient
    // failure that is not tried again.
    template <class F>
    auto attempt(std::string_view name, bool retry, F&& operation) const
        -> std::optional<decltype(operation())>;
    std::optional<StoredEntry> read_entry(const std::string& key, bool retry) const;

    std::filesystem::path folder_;
    StoreOptions options_;
    mutable std::mutex size_mutex_;
    // Bytes of the entries, counted on first need.
    mutable std::optional<std::uintmax_t> size_;
};

// A hex SHA-256 digest of the text.
std::string sha256_hex(std::string_view text);

// The cache key of a request: a digest of its full typed JSON (keys sorted).
template <class Inputs>
std::string request_cache_key(const Inputs& inputs) {
    register_llm_typed_types();
    return sha256_hex(typed_json::serialize_to_json(inputs, {}, {.sort_keys = true}));
}

// API keys ("sk-...", AWS access key ids) and the values of authorisation and API-key headers in a
// text, replaced by the mask.
std::string mask_secrets(std::string_view text);
// The same for every text in a tree (keys included).
json::Json mask_secrets_in_tree(const json::Json& tree);

// Used outside its scope.
class CacheClosedError : public Error {
  public:
    using Error::Error;
};

template <class Value>
class ResponseCache {
  public:
    explicit ResponseCache(std::filesystem::path folder) : folder_(std::move(folder)) {
        register_llm_typed_types();
    }
    // Over a store of one's own (other options).
    explicit ResponseCache(std::shared_ptr<DiskStore> store) : folder_(store->folder()), own_store_(store) {
        register_llm_typed_types();
    }

    // Opens the store for the body's duration; the body's failure passes through.
    template <class Body>
    decltype(auto) run(Body&& body) {
        store_ = own_store_ ? own_store_ : DiskStore::for_folder(folder_);
        struct Close {
            ResponseCache* cache;
            ~Close() { cache->store_.reset(); }
        } close{this};
        return body(*this);
    }

    // Whether the value was stored.
    bool set(const std::string& key, const Value& value, const SetOptions& options = {}) {
        const DiskStore& store = open_store();
        json::Json tree = mask_secrets_in_tree(typed_json::serialize_to_dict(value));
        return store.set(key, json::to_text(tree), options);
    }

    // The entry with what `options` asks for: the value decoded (or, with `read`, only its stored
    // text), its expiry time and tag.
    struct Hit {
        std::optional<Value> value;
        std::optional<std::string> text;
        std::optional<Timestamp> expire_time;
        std::optional<std::string> tag;
    };

    std::optional<Hit> get_entry(const std::string& key, const GetOptions& options) const {
        const DiskStore& store = open_store();
        std::optional<StoredEntry> entry = store.get(key, options);
        if (!entry) return std::nullopt;
        Hit hit;
        if (options.expire_time) hit.expire_time = entry->expire_time;
        if (options.tag) hit.tag = std::move(entry->tag);
        if (options.read) {
            hit.text = std::move(entry->text);
            return hit;
        }
        try {
            hit.value = typed_json::deserialize_from_json_with_type<Value>(entry->text);
        } catch (const typed_json::SerializationError& error) {
            log_unreadable_entry(store.entry_path(key), error.what());
            return std::nullopt;
        }
        return hit;
    }

    std::optional<Value> get(const std::string& key, const GetOptions& options = {}) const {
        GetOptions decoded = options;
        decoded.read = false;
        std::optional<Hit> hit = get_entry(key, decoded);
        if (!hit) return std::nullopt;
        return std::move(hit->value);
    }

    Value get(const std::string& key, const Value& default_value, const GetOptions& options = {}) const {
        return get(key, options).value_or(default_value);
    }

    // Each key with its value or absent, in the order of `keys`; the gets run at once on workers
    // (up to kGetAllWorkers).
    std::vector<std::pair<std::string, std::optional<Value>>> get_all(const std::vector<std::string>& keys,
                                                                      const GetOptions& options = {}) const {
        open_store();
        std::vector<std::optional<Value>> values;
        if (keys.size() <= 1) {
            for (const auto& key : keys) values.push_back(get(key, options));
        } else {
            ConcurrencyGroup group("response_cache_get_all");
            group.run([&](ConcurrencyGroup& gets) {
                ObservableThreadPoolExecutor pool(gets, {.max_workers = std::min(keys.size(), kGetAllWorkers),
                                                         .thread_name_prefix = "cache_get"});
                pool.run([&](ObservableThreadPoolExecutor& workers) {
                    values = workers.map([&](const std::string& key) { return get(key, options); }, keys);
                });
            });
        }
        std::vector<std::pair<std::string, std::optional<Value>>> out;
        for (std::size_t i = 0; i < keys.size(); ++i) out.emplace_back(keys[i], std::move(values[i]));
        return out;
    }

    std::vector<std::string> get_all_keys(bool reverse = false) const { return open_store().keys(reverse); }
    bool remove(const std::string& key, bool retry = false) { return open_store().remove(key, retry); }

  private:
    const DiskStore& open_store() const {
        if (store_ == nullptr) throw CacheClosedError("The response cache is used outside its scope");
        return *store_;
    }
    static void log_unreadable_entry(const std::filesystem::path& path, std::string_view why);

    std::filesystem::path folder_;
    std::shared_ptr<DiskStore> own_store_;
    std::shared_ptr<DiskStore> store_;
};

void log_unreadable_cache_entry(const std::filesystem::path& path, std::string_view why);

template <class Value>
void ResponseCache<Value>::log_unreadable_entry(const std::filesystem::path& path, std::string_view why) {
    log_unreadable_cache_entry(path, why);
}

// A read-only cache over values, keyed by their positions "0", "1", ...
template <class Value>
class InMemoryCache {
  public:
    explicit InMemoryCache(std::vector<Value> values) : values_(std::move(values)) {}
    // KeyError-like: an absent position throws.
    const Value& get(const std::string& key) const { return values_.at(position(key)); }
    // Every position with its value, whatever keys are asked for.
    std::vector<std::pair<std::string, Value>> get_all(const std::vector<std::string>& /*keys*/ = {}) const {
        std::vector<std::pair<std::string, Value>> out;
        for (std::size_t i = 0; i < values_.size(); ++i) out.emplace_back(std::to_string(i), values_[i]);
        return out;
    }
    std::vector<std::string> get_all_keys() const {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < values_.size(); ++i) keys.push_back(std::to_string(i));
        return keys;
    }

  private:
    static std::size_t position(const std::string& key) {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(key, &used);
        if (used != key.size()) throw ValueError("Not a position: " + key);
        return static_cast<std::size_t>(value);
    }
    std::vector<Value> values_;
};

// RESPONSE_CACHE_PATH, else ~/.llm_response_cache.
std::filesystem::path get_default_llm_response_cache();
// COUNT_TOKENS_CACHE_PATH, else ~/.count_tokens_cache.
std::filesystem::path get_default_count_tokens_cache();
// ~/.llm_test_response_cache.
std::filesystem::path get_test_llm_response_cache();

}  // namespace drovanel::llm
