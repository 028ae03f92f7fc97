#pragma once

// The secrets of one agent: environment-variable name -> value, shared by the agent and the parts
// that start its processes. A change made before a request reaches the processes started after it;
// each start takes a copy, so a process never sees a half-made change.

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/secrets/secret.hpp"

namespace drovanel {

class SharedSecrets {
  public:
    std::map<std::string, Secret> copy() const {
        const std::lock_guard lock(mutex_);
        return secrets_;
    }
    void assign(std::map<std::string, Secret> secrets) {
        const std::lock_guard lock(mutex_);
        secrets_ = std::move(secrets);
    }
    void set(const std::string& name, Secret value) {
        const std::lock_guard lock(mutex_);
        secrets_.insert_or_assign(name, std::move(value));
    }
    // Several changes made as one: no copy holds only some of them.
    template <typename Change>
    void update(Change&& change) {
        const std::lock_guard lock(mutex_);
        std::forward<Change>(change)(secrets_);
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Secret> secrets_;
};

}  // namespace drovanel
