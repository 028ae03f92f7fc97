#pragma once

// An immutable, insertion-ordered mapping that can serve as a hash key.
//
// There are no changing operations at all: code that tries to insert, erase or assign through a
// FrozenDict does not compile. Copies share one read-only table, so a FrozenDict is cheap to pass
// around and may be shared between threads once made.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ranges>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/errors/errors.hpp"
#include "core/models/frozen_support.hpp"
#include "core/models/json.hpp"

namespace drovanel {

namespace frozen_detail {

// A mapping of another kind (std::map, std::unordered_map...) to compare a FrozenDict with.
template <class M, class K, class V>
concept ComparableMapping = requires(const M& mapping, const K& key) {
    typename M::key_type;
    typename M::mapped_type;
    { mapping.size() } -> std::convertible_to<std::size_t>;
    { mapping.find(key) != mapping.end() } -> std::convertible_to<bool>;
    { mapping.find(key)->second == std::declval<const V&>() } -> std::convertible_to<bool>;
};

}  // namespace frozen_detail

template <class K, class V>
class FrozenDict {
  public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<K, V>;
    using const_iterator = typename std::vector<value_type>::const_iterator;
    using iterator = const_iterator;

    FrozenDict() = default;
    FrozenDict(std::initializer_list<value_type> items) : FrozenDict(std::vector<value_type>(items)) {}
    // A key given twice keeps its first position and its last value, as in a dict.
    explicit FrozenDict(std::vector<value_type> items) {
        if (items.empty()) return;
        auto data = std::make_shared<Data>();
        data->items.reserve(items.size());
        for (auto& [key, value] : items) {
            auto [position, is_new] = data->index.try_emplace(key, data->items.size());
            if (is_new) {
                data->items.emplace_back(std::move(key), std::move(value));
            } else {
                data->items[position->second].second = std::move(value);
            }
        }
        data_ = std::move(data);
    }
    // Any range of pairs: std::map, std::unordered_map, a vector of pairs...
    // The own type is ruled out before input_range is asked: clang 14 would otherwise look into
    // the elements while the element type may still be incomplete (FrozenJSON).
    template <class R>
    requires(!std::is_same_v<std::remove_cvref_t<R>, FrozenDict> && std::ranges::input_range<R> &&
             !std::is_same_v<std::remove_cvref_t<R>, std::vector<value_type>> &&
             requires(std::ranges::range_reference_t<R> item) {
                 K(item.first);
                 V(item.second);
             }) explicit FrozenDict(R&& range)
        : FrozenDict(to_items(range)) {}

    std::size_t size() const { return data_ ? data_->items.size() : 0; }
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }

    const_iterator find(const K& key) const {
        if (!data_) return end();
        auto position = data_->index.find(key);
        return position == data_->index.end() ? end()
                                              : begin() + static_cast<std::ptrdiff_t>(position->second);
    }
    bool contains(const K& key) const { return find(key) != end(); }
    // A missing key throws; use find() where absence is normal.
    const V& at(const K& key) const {
        auto position = find(key);
        if (position == end()) throw_missing(key);
        return position->second;
    }
    const V& operator[](const K& key) const { return at(key); }

    // Same items, whatever their order.
    friend bool operator==(const FrozenDict& a, const FrozenDict& b) {
        if (a.data_ == b.data_) return true;
        return a.size() == b.size() && a.has_items_of(b);
    }
    template <class M>
    requires(!std::is_same_v<M, FrozenDict> && frozen_detail::ComparableMapping<M, K, V>) friend bool
    operator==(const FrozenDict& a, const M& b) {
        if (a.size() != static_cast<std::size_t>(b.size())) return false;
        for (const auto& [key, value] : a) {
            auto position = b.find(key);
            if (position == b.end() || !(position->second == value)) return false;
        }
        return true;
    }

    // The hash of the set of (key, value) pairs: independent of insertion order. It is computed on
    // first use only, because the values need not be hashable for the mapping to be useful, and is
    // kept for later calls. Two threads racing on the first call compute the same number.
    std::size_t hash() const requires frozen_detail::Hashable<K> && frozen_detail::Hashable<V> {
        if (!data_) return frozen_detail::mix_hash(0);
        if (data_->is_hash_ready.load(std::memory_order_acquire)) {
            return data_->hash.load(std::memory_order_relaxed);
        }
        std::size_t sum = 0;
        for (const auto& [key, value] : data_->items) {
            sum += frozen_detail::mix_hash(
                frozen_detail::combine_hash(std::hash<K>{}(key), std::hash<V>{}(value)));
        }
        std::size_t result = frozen_detail::combine_hash(sum, size());
        data_->hash.store(result, std::memory_order_relaxed);
        data_->is_hash_ready.store(true, std::memory_order_release);
        return result;
    }

  private:
    struct Data {
        std::vector<value_type> items;
        std::unordered_map<K, std::size_t> index;
        mutable std::atomic<std::size_t> hash{0};
        mutable std::atomic<bool> is_hash_ready{false};
    };

    template <class R>
    static std::vector<value_type> to_items(R&& range) {
        std::vector<value_type> items;
        for (auto&& item : range) items.emplace_back(K(item.first), V(item.second));
        return items;
    }

    const std::vector<value_type>& items() const {
        static const std::vector<value_type> kNoItems;
        return data_ ? data_->items : kNoItems;
    }

    bool has_items_of(const FrozenDict& other) const {
        for (const auto& [key, value] : other) {
            auto position = find(key);
            if (position == end() || !(position->second == value)) return false;
        }
        return true;
    }

    [[noreturn]] static void throw_missing(const K& key) {
        if constexpr (fmt::is_formattable<K>::value) {
            std::string text;
            frozen_detail::append_repr(text, key);
            throw Error("Key not found in _FrozenDict: " + text);
        } else {
            throw Error("Key not found in _FrozenDict");
        }
    }

    std::shared_ptr<const Data> data_;
};

template <class K, class V>
FrozenDict<K, V> empty_mapping() {
    return {};
}

}  // namespace drovanel

template <class K, class V>
requires drovanel::frozen_detail::Hashable<K> && drovanel::frozen_detail::Hashable<V>
struct std::hash<drovanel::FrozenDict<K, V>> {
    std::size_t operator()(const drovanel::FrozenDict<K, V>& mapping) const { return mapping.hash(); }
};

// "_FrozenDict({'a': 1, 'b': 'x'})": the dict form of the items, in insertion order.
template <class K, class V>
struct fmt::formatter<drovanel::FrozenDict<K, V>> {
    constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
    template <class FormatContext>
    auto format(const drovanel::FrozenDict<K, V>& mapping, FormatContext& context) const {
        std::string text = "_FrozenDict({";
        bool is_first = true;
        for (const auto& [key, value] : mapping) {
            if (!is_first) text += ", ";
            is_first = false;
            drovanel::frozen_detail::append_repr(text, key);
            text += ": ";
            drovanel::frozen_detail::append_repr(text, value);
        }
        text += "})";
        return fmt::format_to(context.out(), "{}", text);
    }
};

namespace drovanel::json {

// A plain JSON object. The keys are data, not field names: they are never re-cased.
template <class V>
struct Traits<FrozenDict<std::string, V>> {
    static Json dump(const FrozenDict<std::string, V>& mapping, const DumpOptions& options) {
        Json json = Json::object();
        for (const auto& [key, value] : mapping) detail::append_member(json, key, dump_value(value, options));
        return json;
    }

    static FrozenDict<std::string, V> load(const Json& json, LoadContext& context) {
        context.expect(json.is_object(), "an object", json);
        std::vector<std::pair<std::string, V>> items;
        items.reserve(json.size());
        for (auto entry = json.begin(); entry != json.end(); ++entry) {
            const std::string& key = entry.key();
            LoadContext::Step step(context, std::string_view(key));
            items.emplace_back(key, load_value<V>(*entry, context));
        }
        return FrozenDict<std::string, V>(std::move(items));
    }
};

}  // namespace drovanel::json
