#include "config/environment.hpp"

#include <cctype>
#include <mutex>

#include <unistd.h>

namespace drovanel {
namespace environment_detail {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::mutex& environment_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace environment_detail

EnvironmentSnapshot::EnvironmentSnapshot(const std::map<std::string, std::string>& variables) {
    for (const auto& [name, value] : variables)
        by_upper_name_.insert_or_assign(environment_detail::upper(name), value);
}

EnvironmentSnapshot EnvironmentSnapshot::of_process() {
    std::map<std::string, std::string> variables;
    {
        std::lock_guard lock(environment_detail::environment_mutex());
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            auto equals = text.find('=');
            if (equals == std::string_view::npos) continue;
            variables.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    return EnvironmentSnapshot(variables);
}

std::optional<std::string> EnvironmentSnapshot::get(std::string_view name) const {
    auto found = by_upper_name_.find(environment_detail::upper(name));
    if (found == by_upper_name_.end()) return std::nullopt;
    return found->second;
}

std::map<std::string, std::string> EnvironmentSnapshot::with_prefix(std::string_view prefix) const {
    std::string upper_prefix = environment_detail::upper(prefix);
    std::map<std::string, std::string> result;
    for (auto it = by_upper_name_.lower_bound(upper_prefix);
         it != by_upper_name_.end() && it->first.starts_with(upper_prefix); ++it) {
        result.emplace(it->first.substr(upper_prefix.size()), it->second);
    }
    return result;
}

}  // namespace drovanel
