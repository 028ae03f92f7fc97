#pragma once

// A set-up step that runs once per process, successfully: started early in the background and
// awaited later, or simply run by the first step that needs it.
//
//   inline BackgroundSetup control_plane_fetch("control plane fetch", fetch_control_plane);
//   control_plane_fetch.start_run_in_background("control_plane_fetch", lifespan);   // early
//   control_plane_fetch.ensure_finished(group);                                        // when needed

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/concurrency/concurrency_group.hpp"

namespace drovanel {

class BackgroundSetup {
  public:
    BackgroundSetup(std::string name, std::function<void(ConcurrencyGroup&)> setup);
    BackgroundSetup(const BackgroundSetup&) = delete;
    BackgroundSetup& operator=(const BackgroundSetup&) = delete;

    // Runs the set-up now unless a run already succeeded; waits for a run in progress. Throws what
    // the set-up throws; a failed run is tried again by the next call.
    void ensure_finished(ConcurrencyGroup& concurrency_group);

    // Runs `ensure_finished` on an unchecked thread of the group (its failure is not logged there and
    // never fails the group) and returns the thread at once; while that thread runs, returns it
    // again. Joining it rethrows a failure; not joining it is fine too.
    std::shared_ptr<ObservableThread> start_run_in_background(const std::string& thread_name,
                                                              ConcurrencyGroup& concurrency_group);

    bool is_finished() const;
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::function<void(ConcurrencyGroup&)> setup_;
    // Held for the whole set-up run: runs are serialised.
    mutable std::mutex mutex_;
    int ensure_finished_call_count_ = 0;
    int setup_attempts_ = 0;
    bool is_finished_ = false;

    std::mutex thread_mutex_;
    std::shared_ptr<ObservableThread> last_thread_;
};

}  // namespace drovanel
