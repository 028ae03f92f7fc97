#include "core/user_config/user_config.hpp"

#include <algorithm>
#include <cctype>

#include "core/models/json.hpp"

namespace drovanel {

PrivacySettings UserConfig::privacy_settings() const {
    PrivacySettings settings;
    boost::mp11::mp_for_each<record_members<PrivacySettings>>([&](auto setting) {
        boost::mp11::mp_for_each<record_members<UserConfig>>([&](auto field) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(this->*field.pointer)>, bool>) {
                if (std::string_view(setting.name) == field.name)
                    settings.*setting.pointer = this->*field.pointer;
            }
        });
    });
    return settings;
}

bool UserConfig::is_telvo_user() const {
    const std::string suffix = "@" + std::string(kTelvoEmailDomain);
    return user_email.size() > suffix.size() && user_email.ends_with(suffix);
}

std::string user_config_field_value(UserConfigField field) {
    std::string name(enum_text(field));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return to_camel_case(name);
}

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::UserConfig);

namespace drovanel::json {

Json Traits<UserConfigField>::dump(const UserConfigField& value, const DumpOptions&) {
    return user_config_field_value(value);
}

UserConfigField Traits<UserConfigField>::load(const Json& json, LoadContext& context) {
    context.expect(json.is_string(), "a string", json);
    std::optional<UserConfigField> found;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<UserConfigField>>([&](auto member) {
        if (user_config_field_value(member.value) == json.get_ref<const std::string&>()) found = member.value;
    });
    if (!found) context.fail("Input should be a UserConfig field in camelCase");
    return *found;
}

}  // namespace drovanel::json
