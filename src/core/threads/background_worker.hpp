#pragma once

// A small pool of named threads for the background work of the reporting and analytics clients
// (uploads, report sending, event batches). Threads start on demand up to a maximum, take jobs in
// submission order, and are joined on shutdown; none is ever detached. This is the one place
// these clients start threads, so that they can move onto the concurrency groups' pool whole.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drovanel {

class BackgroundWorker {
  public:
    // `name` prefixes the threads' names ("s3_upload_0", ...).
    BackgroundWorker(std::string name, std::size_t max_threads);
    // Cancels jobs not yet started and joins every thread.
    ~BackgroundWorker();
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;

    // The platform's default pool size: the processor count plus four, at most 32.
    static std::size_t default_thread_count();

    // Queues a job; false once the worker is shut down. A job's failure is swallowed: jobs that
    // care report their own failures.
    bool submit(std::function<void()> job);

    // Stops taking jobs without waiting; with `is_cancelling_pending` the jobs not yet started
    // are dropped (their number is returned), else they still run.
    std::size_t shutdown(bool is_cancelling_pending = false);

    // Waits until no job is queued or running, at most `timeout`; true when idle.
    bool wait_idle(std::chrono::steady_clock::duration timeout);

    // Shuts down (running queued jobs) and joins every thread.
    void join();

    bool is_shut_down() const;

  private:
    void run_thread();

    const std::string name_;
    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_threads_ = 0;
    std::size_t running_jobs_ = 0;
    bool is_shut_down_ = false;
};

}  // namespace drovanel
