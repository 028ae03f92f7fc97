#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace drovanel {

// What settings are read from: a copy of environment variables, looked up without regard to case.
// The process's variables are read once per copy under a lock; nothing here ever writes them.
class SettingsSource {
  public:
    SettingsSource() = default;
    explicit SettingsSource(const std::map<std::string, std::string>& variables);

    static SettingsSource of_process();

    std::optional<std::string> get(std::string_view name) const;
    // Every variable whose name starts with `prefix` (any case), keyed by the rest of the name in
    // upper case.
    std::map<std::string, std::string> with_prefix(std::string_view prefix) const;

  private:
    std::map<std::string, std::string> by_upper_name_;
};

}  // namespace drovanel
