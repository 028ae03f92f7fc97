#include "config/settings_source.hpp"

#include <mutex>

#include <unistd.h>

#include "core/utils/process_env.hpp"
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
        variables = current_process_env();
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
