#pragma once

// A map of bounded size that forgets its least recently used entry when a new key would pass the
// capacity. Reading an entry (`get`) or writing it (`put`) makes it the most recently used.
// Iteration goes from the least to the most recently used. Not thread-safe.

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <utility>

#include "core/errors/errors.hpp"

namespace drovanel {

template <class K, class V>
class LruCache {
  public:
    using key_type = K;
    using mapped_type = V;
    using Entries = std::list<std::pair<const K, V>>;
    using const_iterator = typename Entries::const_iterator;

    explicit LruCache(std::size_t capacity) : capacity_(capacity) {
        if (capacity == 0) throw ValueError("An LRU cache needs a capacity of at least one entry");
    }
    // Copies rebuild the index: it points into the entries' own list.
    LruCache(const LruCache& other) : capacity_(other.capacity_) {
        for (const auto& [key, value] : other.entries_) put(key, value);
    }
    LruCache& operator=(const LruCache& other) {
        if (this != &other) {
            LruCache copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    LruCache(LruCache&&) noexcept = default;
    LruCache& operator=(LruCache&&) noexcept = default;

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // The value, now the most recently used; null when absent.
    V* get(const K& key) {
        auto found = index_.find(key);
        if (found == index_.end()) return nullptr;
        entries_.splice(entries_.end(), entries_, found->second);
        return &found->second->second;
    }
    bool contains(const K& key) const { return index_.contains(key); }

    // Sets the value, now the most recently used; the least recently used entry goes when the cache
    // would otherwise hold more than its capacity.
    void put(K key, V value) {
        if (auto found = index_.find(key); found != index_.end()) {
            found->second->second = std::move(value);
            entries_.splice(entries_.end(), entries_, found->second);
            return;
        }
        if (entries_.size() == capacity_) {
            index_.erase(entries_.front().first);
            entries_.pop_front();
        }
        entries_.emplace_back(std::move(key), std::move(value));
        index_.emplace(entries_.back().first, std::prev(entries_.end()));
    }

    bool erase(const K& key) {
        auto found = index_.find(key);
        if (found == index_.end()) return false;
        entries_.erase(found->second);
        index_.erase(found);
        return true;
    }

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

  private:
    std::size_t capacity_;
    Entries entries_;
    std::map<K, typename Entries::iterator> index_;
};

}  // namespace drovanel
