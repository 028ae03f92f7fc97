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

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/errors/errors.hpp"
#include "core/llm/llm_records.hpp"
#include "core/serialization/typed_json.hpp"

namespace drovanel::llm {

// The store behind every cache on one folder in this process.
class DiskStore {
  public:
    // The process's store for `folder` (made, with the folder, on first use).
    static std::shared_ptr<DiskStore> for_folder(const std::filesystem::path& folder);

    explicit DiskStore(std::filesystem::path folder);

    // The stored text of the key; absent when there is none or the entry is unreadable.
    std::optional<std::string> get(const std::string& key) const;
    // Stores the text whole under the key, replacing any earlier one.
    bool set(const std::string& key, const std::string& text) const;
    // Whether there was an entry.
    bool remove(const std::string& key) const;
    // Keys in the order they were last written (oldest first), or the reverse.
    std::vector<std::string> keys(bool reverse = false) const;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path entry_path(const std::string& key) const;

  private:
    std::filesystem::path folder_;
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

    // Opens the store for the body's duration; the body's failure passes through.
    template <class Body>
    decltype(auto) run(Body&& body) {
        store_ = DiskStore::for_folder(folder_);
        struct Close {
            ResponseCache* cache;
            ~Close() { cache->store_.reset(); }
        } close{this};
        return body(*this);
    }

    bool set(const std::string& key, const Value& value) {
        const DiskStore& store = open_store();
        json::Json tree = mask_secrets_in_tree(typed_json::serialize_to_dict(value));
        return store.set(key, json::to_text(tree));
    }

    std::optional<Value> get(const std::string& key) const {
        const DiskStore& store = open_store();
        std::optional<std::string> text = store.get(key);
        if (!text) return std::nullopt;
        try {
            return typed_json::deserialize_from_json_with_type<Value>(*text);
        } catch (const typed_json::SerializationError& error) {
            log_unreadable_entry(store.entry_path(key), error.what());
            return std::nullopt;
        }
    }

    Value get(const std::string& key, const Value& default_value) const {
        return get(key).value_or(default_value);
    }

    // Each key with its value or absent, in the order of `keys`.
    std::vector<std::pair<std::string, std::optional<Value>>> get_all(
        const std::vector<std::string>& keys) const {
        std::vector<std::pair<std::string, std::optional<Value>>> out;
        for (const auto& key : keys) out.emplace_back(key, get(key));
        return out;
    }

    std::vector<std::string> get_all_keys(bool reverse = false) const { return open_store().keys(reverse); }
    bool remove(const std::string& key) { return open_store().remove(key); }

  private:
    const DiskStore& open_store() const {
        if (store_ == nullptr) throw CacheClosedError("The response cache is used outside its scope");
        return *store_;
    }
    static void log_unreadable_entry(const std::filesystem::path& path, std::string_view why);

    std::filesystem::path folder_;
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
