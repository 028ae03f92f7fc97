#pragma once

// Consent levels of analytics fields and the filter that empties what the user has not granted.
//
// Every field of an analytics payload declares the consent it needs, in a table beside its fields:
//
//   struct CheckPayload {
//       static constexpr analytics::FieldConsent consent_fields[] = {
//           analytics::without_consent("check_name", "the check's name"),
//           analytics::with_consent("output", analytics::ConsentLevel::LLM_LOGS, "what it printed"),
//           analytics::never_log("raw_config", "kept in memory only"),
//       };
//       std::optional<std::string> check_name;
//       std::optional<std::string> output;
//       std::optional<std::string> raw_config;
//   };
//   BOOST_DESCRIBE_STRUCT(CheckPayload, (), (check_name, output, raw_config))
//   DROVANEL_POSTHOG_PAYLOAD(CheckPayload);   // a field without a marker does not compile
//
// Records without a table (ordinary models used inside a payload) need no consent for their fields.
// The filter itself, which writes JSON, is in consent_filter.hpp.

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/mp11.hpp>

#include "core/models/model.hpp"
#include "core/user_config/privacy_settings.hpp"

namespace drovanel::analytics {

// Independent switches, not a ladder.
enum class ConsentLevel {
    NONE = 0,               // always granted
    ERROR_REPORTING = 1,    // is_error_reporting_enabled
    PRODUCT_ANALYTICS = 2,  // is_product_analytics_enabled
    LLM_LOGS = 3,           // is_llm_logs_enabled
    SESSION_RECORDING = 4,  // is_session_recording_enabled
    NEVER_PERSIST = 5,      // never: in-memory data that is never sent
};

// The consent marker of one field: its name, the level it needs and what it holds.
struct FieldConsent {
    std::string_view field;
    ConsentLevel consent_level = ConsentLevel::NONE;
    std::string_view description;
};

constexpr FieldConsent with_consent(std::string_view field, ConsentLevel level,
                                    std::string_view description = {}) {
    return {field, level, description};
}
constexpr FieldConsent without_consent(std::string_view field, std::string_view description = {}) {
    return {field, ConsentLevel::NONE, description};
}
constexpr FieldConsent never_log(std::string_view field, std::string_view description = {}) {
    return {field, ConsentLevel::NEVER_PERSIST, description};
}

namespace consent_detail {

template <class T>
concept HasConsentTable = requires {
    T::consent_fields;
};

// The field's declared level; absent when the record has no marker for it.
template <class T>
constexpr std::optional<ConsentLevel> declared_level(std::string_view field) {
    if constexpr (HasConsentTable<T>) {
        for (const FieldConsent& entry : T::consent_fields) {
            if (entry.field == field) return entry.consent_level;
        }
    }
    return std::nullopt;
}

template <class T>
consteval bool declares_consent_for_every_field() {
    bool is_complete = true;
    boost::mp11::mp_for_each<record_members<T>>(
        [&](auto member) { is_complete = is_complete && declared_level<T>(member.name).has_value(); });
    if constexpr (HasConsentTable<T>) {
        // And no marker names a field the record lacks.
        for (const FieldConsent& entry : T::consent_fields) {
            bool is_field = false;
            boost::mp11::mp_for_each<record_members<T>>(
                [&](auto member) { is_field = is_field || entry.field == member.name; });
            is_complete = is_complete && is_field;
        }
    }
    return is_complete;
}

}  // namespace consent_detail

// An analytics payload: a record whose every field carries a consent marker.
template <class T>
concept PosthogEventPayload = Record<T> && consent_detail::declares_consent_for_every_field<T>();

#define DROVANEL_POSTHOG_PAYLOAD(T)                                                             \
    static_assert(::drovanel::analytics::consent_detail::declares_consent_for_every_field<T>(), \
                  #T ": every field needs a consent marker naming one of its fields")

// Whether the user's settings grant `required_consent`; an absent level needs none.
bool is_consent_allowable(std::optional<ConsentLevel> required_consent,
                          const PrivacySettings& privacy_settings);

}  // namespace drovanel::analytics
