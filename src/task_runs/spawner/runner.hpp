#pragma once

// The handle of one running task. `ThreadRunner`, the only kind built, runs its target on a named
// thread of the task service's group, inside a child group of its own that `stop` shuts down: the
// handlers see the stop at their next check, so an over-running task can be asked to end early.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/concurrency/concurrency_group.hpp"

namespace drovanel {

class Runner {
  public:
    virtual ~Runner() = default;

    virtual void start() {}
    virtual bool is_alive() const = 0;
    // Asks the run to end; returns at once.
    virtual void stop() = 0;
    // Waits for the end, at most `timeout` (none: without limit). The runner must have been started.
    virtual void join(std::optional<Seconds> timeout = std::nullopt) = 0;
    // The failure that ended the run, or null.
    virtual std::exception_ptr exception() const = 0;
    virtual std::string get_name() const = 0;
};

class ThreadRunner final : public Runner {
  public:
    // The target is given the runner's own group, a child of `concurrency_group` named like the
    // runner. `target_name` names the target in `get_name` once started.
    using Target = std::function<void(ConcurrencyGroup& runner_group)>;

    // `concurrency_group` must outlive the runner (the task service's, which holds its runners).
    ThreadRunner(ConcurrencyGroup& concurrency_group, std::string name, std::string target_name,
                 Target target);

    // Starts the thread; every failure of the run is recorded, never raised by `join`.
    void start() override;
    bool is_alive() const override;
    void stop() override;
    void join(std::optional<Seconds> timeout = std::nullopt) override;
    std::exception_ptr exception() const override;
    // The name, and once started the target's name in parentheses after it.
    std::string get_name() const override;
    // "ThreadRunner(name=<name>, is_alive=True)"
    std::string to_string() const;

  private:
    ConcurrencyGroup& concurrency_group_;
    std::string name_;
    std::string target_name_;
    Target target_;
    std::shared_ptr<ConcurrencyGroup> runner_group_;
    std::shared_ptr<ObservableThread> thread_;
};

}  // namespace drovanel
