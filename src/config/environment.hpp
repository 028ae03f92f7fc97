#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace drovanel {

// A copy of environment variables, looked up without regard to case. The process environment is
// read once per snapshot under a lock; nothing here ever writes it.
class EnvironmentSnapshot {
  public:
    EnvironmentSnapshot() = default;
    explicit EnvironmentSnapshot(const std::map<std::string, std::string>& variables);

    static EnvironmentSnapshot of_process();

    std::optional<std::string> get(std::string_view name) const;
    // Every variable whose name starts with `prefix` (any case), keyed by the rest of the name in
    // upper case.
    std::map<std::string, std::string> with_prefix(std::string_view prefix) const;

  private:
    std::map<std::string, std::string> by_upper_name_;
};

}  // namespace drovanel
