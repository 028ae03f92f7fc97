#pragma once

// A host-folder environment (host_folder_environment.hpp) whose snapshots a test decides: each
// snapshot returns a fresh image, or throws what the test set, and every snapshot, persist and
// destroy is counted. Files and paths are the folder environment's own. Processes (the checks' own
// file listings) run in the folder, each argument after the program that is an absolute path given
// as its host path; what they print is left as it is.
//
// Link drovanel_test_environment into a test that uses it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "providers/local/local_environment.hpp"
#include "test_support/host_folder_environment.hpp"

namespace drovanel::test {

class ScriptedEnvironment final : public Environment {
  public:
    explicit ScriptedEnvironment(ConcurrencyGroup& concurrency_group)
        : ScriptedEnvironment(make_host_folder_environment(concurrency_group)) {}

    // Throws instead of returning an image when set (called with the number of the snapshot, from 1).
    std::function<void(int)> on_snapshot;

    int snapshots() const {
        const std::lock_guard lock(mutex_);
        return snapshots_;
    }
    int persists() const {
        const std::lock_guard lock(mutex_);
        return persists_;
    }
    // One entry per destroy: whether it was killing.
    std::vector<bool> destroys() const {
        const std::lock_guard lock(mutex_);
        return destroys_;
    }
    LocalEnvironment& folder() { return *inner_; }

    EnvironmentTypes describe() const override { return inner_->describe(); }
    std::string get_container_user() const override { return inner_->get_container_user(); }
    std::string get_container_user_home_directory() const override {
        return inner_->get_container_user_home_directory();
    }
    double get_file_mtime(const std::string& path) const override { return inner_->get_file_mtime(path); }
    std::string to_host_path(const std::string& path) const override { return inner_->to_host_path(path); }
    std::string to_environment_path(const std::string& path) const override {
        return inner_->to_environment_path(path);
    }
    EnvironmentConfigTypes get_config() const override { return inner_->get_config(); }
    log::FieldList get_extra_logger_context() const override { return inner_->get_extra_logger_context(); }
    ImageTypes snapshot(const UserConfig&) override {
        int number = 0;
        {
            const std::lock_guard lock(mutex_);
            number = ++snapshots_;
        }
        if (on_snapshot) on_snapshot(number);
        return LocalImage{.image_id = LocalImageID(), .project_id = project_id(), .image_path = "/snapshots"};
    }
    void persist(const UserConfig&) override {
        const std::lock_guard lock(mutex_);
        ++persists_;
    }
    bool is_alive() const override { return inner_->is_alive(); }
    bool exists(const std::string& path) const override { return inner_->exists(path); }
    std::string read_file(const std::string& path) const override { return inner_->read_file(path); }
    void write_file(const std::string& path, std::string_view content,
                    FileWriteMode mode = FileWriteMode::REPLACE) override {
        inner_->write_file(path, content, mode);
    }
    void move_file(const std::string& original_path, const std::string& new_path) override {
        inner_->move_file(original_path, new_path);
    }
    std::string get_server_url(const std::string& name) const override {
        return inner_->get_server_url(name);
    }
    void close() override { inner_->close(); }
    void destroy(bool is_killing = false) override {
        {
            const std::lock_guard lock(mutex_);
            destroys_.push_back(is_killing);
        }
        inner_->close();
    }
    void copy_from_local(const std::filesystem::path& local_path, const std::string& env_path,
                         bool recursive = true) override {
        inner_->copy_from_local(local_path, env_path, recursive);
    }
    void copy_to_local(const std::string& env_path, const std::filesystem::path& local_path,
                       bool recursive = true) override {
        inner_->copy_to_local(env_path, local_path, recursive);
    }

  protected:
    std::shared_ptr<RunningProcess> run_process_in_background_impl(
        const std::vector<std::string>& command, const EnvironmentProcessOptions& options) override {
        std::vector<std::string> on_host(command);
        for (std::size_t index = 1; index < on_host.size(); ++index) {
            if (on_host[index].starts_with('/')) on_host[index] = inner_->to_host_path(on_host[index]);
        }
        return inner_->run_process_in_background(on_host, options);
    }

  private:
    explicit ScriptedEnvironment(std::unique_ptr<LocalEnvironment> inner)
        : Environment(EnvironmentFields{.environment_id = inner->environment_id(),
                                        .project_id = inner->project_id(),
                                        .concurrency_group = inner->concurrency_group()}),
          inner_(std::move(inner)) {}

    std::unique_ptr<LocalEnvironment> inner_;
    mutable std::mutex mutex_;
    int snapshots_ = 0;
    int persists_ = 0;
    std::vector<bool> destroys_;
};

}  // namespace drovanel::test
