#pragma once

// The filter that empties what the user has not granted, from the consent tables of consent.hpp.
// Apart from those tables because it writes JSON: a header declaring payloads needs only the tables.

#include <optional>
#include <string>
#include <variant>

#include <boost/mp11.hpp>

#include "core/analytics/consent.hpp"
#include "core/models/json.hpp"
#include "core/user_config/privacy_settings.hpp"
#include "core/utils/type_traits.hpp"

namespace drovanel::analytics {

namespace consent_detail {

template <class T>
json::Json filter_value(const T& value, const PrivacySettings& privacy_settings);

// A list element: a record is filtered, anything else is kept as it is.
template <class T>
json::Json filter_element(const T& element, const PrivacySettings& privacy_settings) {
    if constexpr (Record<T>) {
        return filter_value(element, privacy_settings);
    } else {
        return json::dump_value(element, {});
    }
}

template <class T>
json::Json filter_value(const T& value, const PrivacySettings& privacy_settings) {
    if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
        return value ? filter_value(*value, privacy_settings) : json::Json(nullptr);
    } else if constexpr (IsVariant<T>::value) {
        return std::visit([&](const auto& member) { return filter_value(member, privacy_settings); }, value);
    } else if constexpr (Record<T>) {
        json::Json out = json::Json::object();
        if constexpr (TaggedRecord<T>) out["object_type"] = std::string(T::object_type);
        if constexpr (DiscriminatedRecord<T>)
            out[std::string(T::discriminator.key)] = std::string(T::discriminator.value);
        boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
            if (is_consent_allowable(declared_level<T>(member.name), privacy_settings)) {
                out[member.name] = filter_value(value.*member.pointer, privacy_settings);
            } else {
                out[member.name] = nullptr;
            }
        });
        return out;
    } else if constexpr (json::detail::Sequence<T> && !json::detail::SetLike<T>) {
        // Lists keep their order; maps, sets and other containers are not looked into.
        json::Json out = json::Json::array();
        for (const auto& element : value) out.push_back(filter_element(element, privacy_settings));
        return out;
    } else {
        return json::dump_value(value, {});
    }
}

}  // namespace consent_detail

// The JSON form (snake_case keys) of `model` with every field whose consent is not granted set
// to null, field by field and into nested records and the records directly inside lists.
template <Record T>
json::Json filter_model_by_consent(const T& model, const PrivacySettings& privacy_settings) {
    return consent_detail::filter_value(model, privacy_settings);
}

}  // namespace drovanel::analytics
