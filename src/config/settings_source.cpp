#include "config/settings_source.hpp"

#include <mutex>

#include <unistd.h>

#include "core/utils/text.hpp"

namespace drovanel {
namespace settings_source_detail {

std::mutex& environ_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace settings_source_detail

SettingsSource::SettingsSource(const std::map<std::string, std::string>& variables) {
    for (const auto& [name, value] : variables) by_upper_name_.insert_or_assign(ascii_upper(name), value);
}

SettingsSource SettingsSource::of_process() {
    std::map<std::string, std::string> variables;
    {
        std::lock_guard lock(settings_source_detail::environ_mutex());
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            auto equals = text.find('=');
            if (equals == std::string_view::npos) continue;
            variables.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    return SettingsSource(variables);
}

std::optional<std::string> SettingsSource::get(std::string_view name) const {
    auto found = by_upper_name_.find(ascii_upper(name));
    if (found == by_upper_name_.end()) return std::nullopt;
    return found->second;
}

std::map<std::string, std::string> SettingsSource::with_prefix(std::string_view prefix) const {
    std::string upper_prefix = ascii_upper(prefix);
    std::map<std::string, std::string> result;
    for (auto it = by_upper_name_.lower_bound(upper_prefix);
         it != by_upper_name_.end() && it->first.starts_with(upper_prefix); ++it) {
        result.emplace(it->first.substr(upper_prefix.size()), it->second);
    }
    return result;
}

}  // namespace drovanel
