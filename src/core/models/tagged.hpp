#pragma once

// A value of a large family of tagged records (the message family has ~60 members), held
// without one giant std::variant: a shared immutable member plus a small table of operations.
// Small closed unions use std::variant<...> of tagged records instead (json.hpp handles both).
//
//   struct MessageFamily {
//       using Base = BaseMessage;                       // common base of every member, or void
//       using Members = boost::mp11::mp_list<ChatMessage, StopMessage>;
//   };
//   using AnyMessage = Tagged<MessageFamily>;
//
// The family's codec lives in one .cpp: DROVANEL_DEFINE_TAGGED_JSON(MessageFamily) there (from
// tagged_json.hpp, with the full codec) and DROVANEL_DECLARE_TAGGED_JSON(MessageFamily) in the header.

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include <boost/mp11.hpp>

#include "core/models/json_traits.hpp"
#include "core/models/model.hpp"

namespace drovanel {

template <class Family>
class Tagged {
  public:
    using Base = typename Family::Base;
    using Members = typename Family::Members;

    template <class T>
    static constexpr bool is_member = boost::mp11::mp_contains<Members, std::remove_cvref_t<T>>::value;

    template <class T>
    requires is_member<T> Tagged(
        T value)  // NOLINT(google-explicit-constructor): a member is a value of the family
        : value_(std::make_shared<const std::remove_cvref_t<T>>(std::move(value))),
          ops_(&ops_for<std::remove_cvref_t<T>>) {}

    template <class T>
    requires is_member<T> Tagged(std::shared_ptr<const T> value)
        : value_(std::move(value)), ops_(&ops_for<T>) {}

    std::string_view object_type() const { return ops_->object_type; }

    template <class T>
    bool holds() const {
        return ops_ == &ops_for<T>;
    }

    template <class T>
    const T* get_if() const {
        return holds<T>() ? static_cast<const T*>(value_.get()) : nullptr;
    }

    template <class B = Base>
    requires(!std::is_void_v<B>) const B& base() const { return *ops_->to_base(value_.get()); }

    friend bool operator==(const Tagged& a, const Tagged& b) {
        return a.ops_ == b.ops_ && (a.value_ == b.value_ || a.ops_->is_equal(a.value_.get(), b.value_.get()));
    }

    // Calls `visitor` with the member held, as `const T&`; every call must return the same type.
    template <class Visitor>
    decltype(auto) visit(Visitor&& visitor) const {
        return boost::mp11::mp_with_index<boost::mp11::mp_size<Members>::value>(
            ops_->index, [&](auto index) -> decltype(auto) {
                using T = boost::mp11::mp_at_c<Members, decltype(index)::value>;
                return std::forward<Visitor>(visitor)(*static_cast<const T*>(value_.get()));
            });
    }

    json::Json dump(const json::DumpOptions& options) const { return ops_->dump(value_.get(), options); }
    void write(json::TextWriter& out, const json::DumpOptions& options) const {
        ops_->write(out, value_.get(), options);
    }

    static Tagged load(const json::Json& json, json::LoadContext& context);
    // What load gives, or absent where it would fail or cannot tell (see json::load_fast).
    static std::optional<Tagged> load_fast(const json::FastValue& value);

  private:
    struct Ops {
        std::string_view object_type;
        std::size_t index;  // in Members
        json::Json (*dump)(const void*, const json::DumpOptions&);
        void (*write)(json::TextWriter&, const void*, const json::DumpOptions&);
        bool (*is_equal)(const void*, const void*);
        const std::conditional_t<std::is_void_v<Base>, void, Base>* (*to_base)(const void*);
    };

    template <class T>
    static constexpr Ops ops_for{
        T::object_type,
        boost::mp11::mp_find<Members, T>::value,
        [](const void* value, const json::DumpOptions& options) {
            return json::dump_value(*static_cast<const T*>(value), options);
        },
        [](json::TextWriter& out, const void* value, const json::DumpOptions& options) {
            json::write_value(out, *static_cast<const T*>(value), options);
        },
        [](const void* a, const void* b) { return *static_cast<const T*>(a) == *static_cast<const T*>(b); },
        [](const void* value) -> const std::conditional_t<std::is_void_v<Base>, void, Base>* {
            return static_cast<const T*>(value);
        },
    };

    std::shared_ptr<const void> value_;
    const Ops* ops_;
};

template <class T>
struct IsTagged : std::false_type {};
template <class Family>
struct IsTagged<Tagged<Family>> : std::true_type {};

namespace json {

template <class Family>
struct Traits<Tagged<Family>> {
    static Json dump(const Tagged<Family>& value, const DumpOptions& options) { return value.dump(options); }
    static void write(TextWriter& out, const Tagged<Family>& value, const DumpOptions& options) {
        value.write(out, options);
    }
    static Tagged<Family> load(const Json& json, LoadContext& context) {
        return Tagged<Family>::load(json, context);
    }
    static std::optional<Tagged<Family>> load_fast(const FastValue& value) {
        return Tagged<Family>::load_fast(value);
    }
};

}  // namespace json
}  // namespace drovanel

#define DROVANEL_DECLARE_TAGGED_JSON(Family)        \
    extern template class drovanel::Tagged<Family>; \
    DROVANEL_DECLARE_JSON(drovanel::Tagged<Family>)
