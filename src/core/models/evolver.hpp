#pragma once

// The nested evolver: edit a deeply nested immutable value as if assigning its parts, then build
// a new value in which only the edited paths are replaced.
//
//   auto root = evolver(state);
//   root.field(&TaskState::title).assign("");
//   root.field(&TaskState::image).field(&Image::tag).assign(tag);
//   TaskState edited = root.chill();
//
// Nodes follow the shape of the value: `field(&T::member)` on a record, `at<I>()` on a tuple or
// pair, `at(index)` on a std::array or FrozenSequence, `at(key)` on a FrozenDict. Asking a node
// for a part its kind lacks does not compile. A node is the same object on every later access
// and lives as long as its root; nodes are not shared between threads.
//
// `chill()` rebuilds bottom-up: every record on an edited or visited path is made anew and
// validated again (its `validate()` runs), parts never reached are copied as they are.

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/mp11.hpp>
#include <fmt/format.h>

#include "core/errors/errors.hpp"
#include "core/models/frozen_dict.hpp"
#include "core/models/frozen_sequence.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"

namespace drovanel {

template <class T>
class Evolver;

namespace evolver_detail {

struct Node {
    virtual ~Node() = default;
};

enum class Kind { RECORD, TUPLE, SEQUENCE, MAPPING, LEAF };

// Stands for the key or element type of a node kind that has none.
struct NotApplicable {
    NotApplicable() = delete;
};

template <class T>
struct Shape {
    static constexpr Kind kind = Record<T> ? Kind::RECORD : Kind::LEAF;
    using Element = NotApplicable;
    using Key = NotApplicable;
};
template <class... Ts>
struct Shape<std::tuple<Ts...>> {
    static constexpr Kind kind = Kind::TUPLE;
    using Element = NotApplicable;
    using Key = NotApplicable;
};
template <class A, class B>
struct Shape<std::pair<A, B>> {
    static constexpr Kind kind = Kind::TUPLE;
    using Element = NotApplicable;
    using Key = NotApplicable;
};
template <class E, std::size_t N>
struct Shape<std::array<E, N>> {
    static constexpr Kind kind = Kind::SEQUENCE;
    using Element = E;
    using Key = NotApplicable;
};
template <class E>
struct Shape<FrozenSequence<E>> {
    static constexpr Kind kind = Kind::SEQUENCE;
    using Element = E;
    using Key = NotApplicable;
};
template <class K, class V>
struct Shape<FrozenDict<K, V>> {
    static constexpr Kind kind = Kind::MAPPING;
    using Element = V;
    using Key = K;
};

template <class P>
struct MemberOf;
template <class M, class C>
struct MemberOf<M C::*> {
    using type = M;
};
template <class D>
using member_type = typename MemberOf<std::remove_cv_t<decltype(D::pointer)>>::type;

// Children of a mapping node by key, and the keys it lacked, in the order first reached.
template <class T>
struct MappingChildren {};
template <class K, class V>
struct MappingChildren<FrozenDict<K, V>> {
    std::unordered_map<K, std::unique_ptr<Node>> by_key;
    std::vector<K> added_keys;
};

// Every record a chill makes passes through here, so that it is validated like any new record.
template <class T>
T rebuild_record(T record) {
    revalidate(record);
    return record;
}

}  // namespace evolver_detail

template <class T>
class Evolver : public evolver_detail::Node {
    using Shape = evolver_detail::Shape<T>;
    using Kind = evolver_detail::Kind;
    static constexpr Kind kKind = Shape::kind;
    using Element = typename Shape::Element;
    using Key = typename Shape::Key;

  public:
    using value_type = T;

    explicit Evolver(T value) : value_(std::move(value)) { reset_slots(); }
    Evolver(const Evolver&) = delete;
    Evolver& operator=(const Evolver&) = delete;

    // The node of a record's field. `member` must be a described field of T (inherited ones
    // included); another member of the record is a TypeError.
    template <class M, class C>
    requires(kKind == Kind::RECORD && std::is_base_of_v<C, T>) Evolver<M>
    &field(M C::*member) {
        M T::*target = member;
        std::size_t found = slots_.size();
        std::size_t index = 0;
        boost::mp11::mp_for_each<record_members<T>>([&](auto descriptor) {
            using D = decltype(descriptor);
            if constexpr (std::is_same_v<evolver_detail::member_type<D>, M>) {
                if (found == slots_.size() && static_cast<M T::*>(D::pointer) == target) found = index;
            }
            ++index;
        });
        if (found == slots_.size()) {
            throw TypeError(fmt::format("the member is not a declared field of {}", json::type_name_of<T>()));
        }
        return child<M>(found, [&] { return value_.*target; });
    }

    // The node of a tuple's or pair's element.
    template <std::size_t I>
    requires(kKind == Kind::TUPLE && I < std::tuple_size_v<T>) Evolver<std::tuple_element_t<I, T>>
    &at() {
        return child<std::tuple_element_t<I, T>>(I, [&] { return std::get<I>(value_); });
    }

    // The node of a std::array's or FrozenSequence's element.
    Evolver<Element>& at(std::size_t index) requires(kKind == Kind::SEQUENCE) {
        if (index >= value_.size()) throw Error("tuple index out of range");
        return child<Element>(index, [&] { return value_[index]; });
    }

    // The node of a FrozenDict's entry. A key the mapping lacks gets a node holding the null of
    // the value type (V{}: nullopt, a null FrozenJSON, an empty text...), so that assigning to it
    // adds the key, and merely reaching it adds the key with that value.
    Evolver<Element>& at(const Key& key) requires(kKind == Kind::MAPPING) {
        auto& children = mapping_children_.by_key;
        if (auto found = children.find(key); found != children.end()) {
            return static_cast<Evolver<Element>&>(*found->second);
        }
        auto node = std::make_unique<Evolver<Element>>(entry_or_null(key));
        auto& result = *node;
        children.emplace(key, std::move(node));
        return result;
    }

    // Replaces the whole value of this node. Nodes reached before inside the old value are
    // detached: their edits no longer count, and later access reaches the new value's parts.
    void assign(T value) {
        for (auto& slot : slots_) {
            if (slot) retired_.push_back(std::move(slot));
        }
        if constexpr (kKind == Kind::MAPPING) {
            for (auto& [key, node] : mapping_children_.by_key) retired_.push_back(std::move(node));
            mapping_children_ = {};
        }
        value_ = std::move(value);
        reset_slots();
    }

    // The new value, with every reached part replaced by its own chilled value.
    T chill() const {
        if constexpr (kKind == Kind::RECORD) {
            T result = value_;
            std::size_t index = 0;
            boost::mp11::mp_for_each<record_members<T>>([&](auto descriptor) {
                using D = decltype(descriptor);
                if (slots_[index])
                    result.*D::pointer = chilled<evolver_detail::member_type<D>>(*slots_[index]);
                ++index;
            });
            return evolver_detail::rebuild_record(std::move(result));
        } else if constexpr (kKind == Kind::TUPLE) {
            T result = value_;
            boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::tuple_size_v<T>>>([&](auto i) {
                if (slots_[i]) std::get<i>(result) = chilled<std::tuple_element_t<i, T>>(*slots_[i]);
            });
            return result;
        } else if constexpr (kKind == Kind::SEQUENCE) {
            std::vector<Element> items(value_.begin(), value_.end());
            for (std::size_t index = 0; index < slots_.size(); ++index) {
                if (slots_[index]) items[index] = chilled<Element>(*slots_[index]);
            }
            if constexpr (std::is_same_v<T, FrozenSequence<Element>>) {
                return T(std::move(items));
            } else {
                T result = value_;
                std::copy(items.begin(), items.end(), result.begin());
                return result;
            }
        } else if constexpr (kKind == Kind::MAPPING) {
            const auto& children = mapping_children_.by_key;
            if (children.empty()) return value_;
            std::vector<std::pair<Key, Element>> items;
            items.reserve(value_.size() + mapping_children_.added_keys.size());
            for (const auto& [key, value] : value_) {
                auto found = children.find(key);
                items.emplace_back(key, found == children.end() ? value : chilled<Element>(*found->second));
            }
            for (const Key& key : mapping_children_.added_keys) {
                items.emplace_back(key, chilled<Element>(*children.at(key)));
            }
            return T(std::move(items));
        } else {
            return value_;
        }
    }

  private:
    template <class M>
    static M chilled(const evolver_detail::Node& node) {
        return static_cast<const Evolver<M>&>(node).chill();
    }

    template <class M, class Make>
    Evolver<M>& child(std::size_t index, Make&& make) {
        auto& slot = slots_[index];
        if (!slot) slot = std::make_unique<Evolver<M>>(make());
        return static_cast<Evolver<M>&>(*slot);
    }

    Element entry_or_null(const Key& key) requires(kKind == Kind::MAPPING) {
        if (auto found = value_.find(key); found != value_.end()) return found->second;
        if constexpr (std::is_default_constructible_v<Element>) {
            mapping_children_.added_keys.push_back(key);
            return Element{};
        } else {
            return value_.at(key);  // throws: this value type has no null to add
        }
    }

    void reset_slots() {
        std::size_t count = 0;
        if constexpr (kKind == Kind::RECORD) {
            count = boost::mp11::mp_size<record_members<T>>::value;
        } else if constexpr (kKind == Kind::TUPLE) {
            count = std::tuple_size_v<T>;
        } else if constexpr (kKind == Kind::SEQUENCE) {
            count = value_.size();
        }
        slots_.clear();
        slots_.resize(count);
    }

    T value_;
    // Children by field or element index, made on first access.
    std::vector<std::unique_ptr<evolver_detail::Node>> slots_;
    evolver_detail::MappingChildren<T> mapping_children_;
    // Children of values replaced by assign(), kept so that references to them stay valid.
    std::vector<std::unique_ptr<evolver_detail::Node>> retired_;
};

// The root node for `value`.
template <class T>
Evolver<T> evolver(const T& value) {
    return Evolver<T>(value);
}

// thaw/mutate: the one-expression form of an edit of one path,
//   Task edited = mutate(thaw(task).field(&Task::outcome), outcome);
// thaw() records its root as the calling thread's pending thaw, and mutate() assigns at the
// path, chills that root and clears the pending thaw.

template <class Root>
class Thawed;

namespace evolver_detail {
inline thread_local const void* pending_thaw = nullptr;
}  // namespace evolver_detail

// A node reached from a thawed root, remembering that root so that mutate() can rebuild it.
template <class Root, class T>
class ThawedPath {
  public:
    template <class M, class C>
    requires requires(Evolver<T>& node, M C::*member) { node.field(member); }
    ThawedPath<Root, M> field(M C::*member) const { return {root_, &node_->field(member)}; }

    template <std::size_t I>
    requires requires(Evolver<T>& node) { node.template at<I>(); }
    auto at() const {
        auto& child = node_->template at<I>();
        return ThawedPath<Root, typename std::remove_reference_t<decltype(child)>::value_type>(root_, &child);
    }

    template <class Index>
    requires requires(Evolver<T>& node, const Index& index) { node.at(index); }
    auto at(const Index& index) const {
        auto& child = node_->at(index);
        return ThawedPath<Root, typename std::remove_reference_t<decltype(child)>::value_type>(root_, &child);
    }

  private:
    template <class, class>
    friend class ThawedPath;
    friend class Thawed<Root>;
    template <class R, class M>
    friend R mutate(ThawedPath<R, M> dest, std::type_identity_t<M> value);

    ThawedPath(Thawed<Root>* root, Evolver<T>* node) : root_(root), node_(node) {}

    Thawed<Root>* root_;
    Evolver<T>* node_;
};

// The root made by thaw(); it stops being pending when mutate() consumes it or when it is
// destroyed (a thaw never outlives the expression or scope that made it).
template <class Root>
class Thawed : public ThawedPath<Root, Root> {
  public:
    explicit Thawed(const Root& value) : ThawedPath<Root, Root>(this, &root_node_), root_node_(value) {
        if (evolver_detail::pending_thaw != nullptr)
            throw ValueError("Thaw does not support nested thawing.");
        evolver_detail::pending_thaw = this;
    }
    Thawed(const Thawed&) = delete;
    Thawed& operator=(const Thawed&) = delete;
    ~Thawed() {
        if (evolver_detail::pending_thaw == this) evolver_detail::pending_thaw = nullptr;
    }

  private:
    template <class R, class M>
    friend R mutate(ThawedPath<R, M> dest, std::type_identity_t<M> value);

    Evolver<Root> root_node_;
};

template <class T>
Thawed<T> thaw(const T& value) {
    return Thawed<T>(value);
}

template <class Root, class M>
Root mutate(ThawedPath<Root, M> dest, std::type_identity_t<M> value) {
    if (evolver_detail::pending_thaw != dest.root_)
        throw ValueError("You must call mutate on a thawed object");
    dest.node_->assign(std::move(value));
    evolver_detail::pending_thaw = nullptr;
    return dest.root_->root_node_.chill();
}

}  // namespace drovanel
