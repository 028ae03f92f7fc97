#include "services/local_sync/sync_session.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/primitives/log_runtime.hpp"
#include "interfaces/environments/environment.hpp"
#include "providers/docker/docker_environment.hpp"
#include "services/local_sync/environment_watcher.hpp"

namespace drovanel {
namespace {

// The watcher in the container did not set up its watches in time: edits made
// now would be missed.
class EnvironmentWatcherNotReadyError : public Error {
  public:
    using Error::Error;
};

std::string session_info_text(const SyncSessionInfo& info) {
    return fmt::format(
        "SyncSessionInfo(task_id={}, project_id={}, sync_name={}, "
        "sync_branch={}, original_branch={})",
        info.task_id.str(), info.project_id.str(), info.sync_name, info.sync_branch, info.original_branch);
}

// Runs `undo` after a failed step; a failure of the undo itself is logged, the
// step's error wins.
template <class Undo>
void undo_quietly(std::string_view what, Undo&& undo) noexcept {
    try {
        undo();
    } catch (...) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "LOCAL_SYNC: undoing a failed start failed at {}", std::string(what));
    }
}

SharedExclusiveLock* snapshot_guard_of(Environment& environment) {
    auto* docker = dynamic_cast<DockerEnvironment*>(&environment);
    return docker == nullptr ? nullptr : &docker->get_snapshot_guard();
}

}  // namespace

std::optional<LocalSyncSessionState> build_local_sync_session_state_if_sensible(
    const SyncSessionInfo& info, const SlightlySaferObserver& observer,
    const std::optional<LocalSyncSentMessage>& last_sent_message,
    LocalSyncPathBatchSchedulerStatus scheduler_status) {
    const auto lifecycle = observer.lifecycle();
    const auto start_time = observer.start_time();
    if (lifecycle == ObserverLifecycle::INITIALIZED || !start_time) {
        log::debug("surprising: reconciler state requested before observer started");
        return std::nullopt;
    }
    return LocalSyncSessionState{.info = info,
                                 .scheduler_status = scheduler_status,
                                 .observer_lifecycle = lifecycle,
                                 .start_time = *start_time,
                                 .stop_time = observer.stop_time(),
                                 .last_sent_message = last_sent_message};
}

void validate_branches_are_safely_syncable(const RepoBranchSyncReconciler& branch_sync) {
    const std::string& branch = branch_sync.branch_name();
    std::vector<ExpectedStartupBlocker> blockers;
    if (!branch_sync.is_agent_branch_checked_out()) {
        blockers.push_back(branch_sync.does_agent_branch_exist()
                               ? ExpectedStartupBlocker::AGENT_REPO_WRONG_BRANCH
                               : ExpectedStartupBlocker::AGENT_BRANCH_MISSING);
    } else if (branch_sync.is_user_head_equal_to_agent_head() ||
               branch_sync.is_agent_a_fastforward_ahead_of_user()) {
        // The mirror is a fast-forward of the user's branch.
    } else if (branch_sync.is_user_a_fastforward_ahead_of_agent()) {
        blockers.push_back(ExpectedStartupBlocker::USER_BRANCH_AHEAD_OF_AGENT);
    } else {
        blockers.push_back(ExpectedStartupBlocker::BRANCHES_DIVERGED);
    }
    std::vector<std::string> texts;
    for (const auto blocker : blockers) texts.push_back(describe_startup_blocker(blocker, branch));
    const GitRepoStatus status = branch_sync.user_repo().repo().get_current_status();
    if (!status.is_clean_and_safe_to_operate_on()) {
        blockers.push_back(ExpectedStartupBlocker::USER_GIT_STATE_DIRTY);
        texts.push_back(describe_startup_blocker(ExpectedStartupBlocker::USER_GIT_STATE_DIRTY, branch,
                                                 status.describe()));
    }
    if (blockers.empty()) return;
    throw ExpectedSyncStartupError(build_refused_startup_message(texts), std::move(blockers), std::nullopt,
                                   branch);
}

void clean_up_session_threads(ConcurrencyGroupController& controller, SlightlySaferObserver& observer,
                              const std::vector<std::shared_ptr<ObservableThread>>& background_threads,
                              const TaskID& task_id) {
    // The observer's threads belong to the group: they must be ending before the
    // group waits for them.
    // A stop that is already under way is left to finish; one that never began (the observer not yet
    // running) still runs each of its steps.
    const auto lifecycle = observer.lifecycle();
    if (lifecycle == ObserverLifecycle::RUNNING) {
        observer.ensure_stopped("session._ensure_observer_cleaned_up");
    } else if (lifecycle == ObserverLifecycle::INITIALIZED) {
        observer.stop();
    }
    try {
        controller.stop();
    } catch (...) {
        // What each thread did is judged below.
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "LOCAL_SYNC: session group did not exit cleanly for task {}", task_id.str());
    }
    observer.join();
    std::vector<std::string> exited;
    std::vector<std::string> failed;
    for (const auto& thread : background_threads) {
        bool is_failed = false;
        try {
            if (thread->is_started()) thread->join(kObserverJoinSeconds);
        } catch (...) {
            log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                          "LOCAL_SYNC: {} failed to join cleanly", thread->name());
            is_failed = true;
        }
        if (thread->is_alive()) is_failed = true;
        (is_failed ? failed : exited).push_back(thread->name());
    }
    if (failed.empty()) return;
    log::error("Failed to cleanly stop local sync session threads: {}", fmt::join(failed, ", "));
    throw SyncCleanupError(fmt::format("some background threads encountered errors during run or "
                                       "did not stop cleanly exited=[{}], "
                                       "failed=[{}]!",
                                       fmt::join(exited, ", "), fmt::join(failed, ", ")),
                           task_id, std::string(kCleanupStepObserverCleanup));
}

struct LocalSyncSession::Parts {
    SyncSessionInfo session_info;
    std::shared_ptr<SyncUpdateMessenger> messenger;
    std::unique_ptr<ConcurrencyGroupController> cg;
    std::shared_ptr<RepoBranchSyncReconciler> branch_sync;
    std::shared_ptr<LocalSyncGitStateGuardian> guardian;
    std::shared_ptr<MutagenSyncSession> mutagen_session;
    std::unique_ptr<SlightlySaferObserver> observer;
    std::shared_ptr<LocalSyncHealthChecker> healthchecker;
    std::unique_ptr<LocalSyncPathBatchScheduler> scheduler;
    EnvironmentWatcherHook watcher;
    LocalSyncSessionOptions options;
};

LocalSyncSession::LocalSyncSession(Parts parts)
    : session_info_(std::move(parts.session_info)),
      messenger_(std::move(parts.messenger)),
      cg_(std::move(parts.cg)),
      branch_sync_(std::move(parts.branch_sync)),
      guardian_(std::move(parts.guardian)),
      mutagen_session_(std::move(parts.mutagen_session)),
      observer_(std::move(parts.observer)),
      healthchecker_(std::move(parts.healthchecker)),
      scheduler_(std::move(parts.scheduler)),
      watchmedo_over_ssh_thread_(std::move(parts.watcher.thread)),
      options_(parts.options) {}

LocalSyncSession::~LocalSyncSession() {
    if (is_stopped_) return;
    try {
        stop();
    } catch (...) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "LOCAL_SYNC: session for task {} dropped without a clean stop",
                      session_info_.task_id.str());
    }
}

std::shared_ptr<LocalSyncSession> LocalSyncSession::build_and_start(
    Environment& agent_environment, SyncSessionInfo session_info, const std::filesystem::path& user_repo_path,
    std::shared_ptr<SyncUpdateMessenger> messenger, std::shared_ptr<ConcurrencyGroup> concurrency_group,
    LocalSyncSessionOptions options) {
    Parts parts{.session_info = std::move(session_info),
                .messenger = std::move(messenger),
                .cg = std::make_unique<ConcurrencyGroupController>(std::move(concurrency_group)),
                .options = options};
    const SyncSessionInfo& info = parts.session_info;
    ConcurrencyGroup& group = parts.cg->group();
    parts.cg->start();

    // Validation and the first sync: nothing of the user's is touched before the
    // validation passed.
    try {
        parts.messenger->on_setup_update(LocalSyncSetupStep::VALIDATE_GIT_STATE_SAFETY);
        parts.branch_sync = log_runtime("LOCAL_SYNC.RepoBranchSyncReconciler.build", [&] {
            return RepoBranchSyncReconciler::build(
                info.sync_branch, std::make_shared<LocalWritableGitRepo>(user_repo_path, group),
                agent_environment);
        });
        log_runtime("LOCAL_SYNC._validate_branches_are_safely_syncable",
                    [&] { validate_branches_are_safely_syncable(*parts.branch_sync); });
        parts.messenger->on_setup_update(LocalSyncSetupStep::MIRROR_AGENT_INTO_LOCAL_REPO);
        log_runtime("LOCAL_SYNC._sync_agent_to_user_and_checkout_branch", [&] {
            UserBranchSyncRepo& user = parts.branch_sync->user_repo();
            user.fetch_and_reset_mixed_on_branch(parts.branch_sync->agent_repo());
            if (info.is_switching_branches()) user.writable_repo().git_checkout_branch(info.sync_branch);
        });
        parts.guardian =
            LocalSyncGitStateGuardian::build(parts.branch_sync->user_repo().shared_repo(),
                                             parts.branch_sync->agent_repo().shared_repo(), info.sync_branch);
        SharedExclusiveLock* snapshot_guard = snapshot_guard_of(agent_environment);
        const std::string remote_url = agent_environment.get_repo_url_for_mutagen();
        log_runtime("LOCAL_SYNC.overwrite_local_with_remote_once", [&] {
            overwrite_local_with_remote_once(user_repo_path, remote_url,
                                             info.sync_name + std::string(kMutagenInitSessionSuffix), group,
                                             snapshot_guard);
        });
        parts.messenger->on_setup_update(LocalSyncSetupStep::BEGIN_TWO_WAY_CONTROLLED_SYNC);
        parts.mutagen_session = log_runtime("LOCAL_SYNC.create_bidirectional_user_prioritized_sync", [&] {
            return create_bidirectional_user_prioritized_sync(user_repo_path, remote_url, info.sync_name,
                                                              group, snapshot_guard);
        });
    } catch (...) {
        undo_quietly("stopping the session group", [&] { parts.cg->stop(); });
        throw;
    }

    // Wiring.
    try {
        parts.observer = std::make_unique<SlightlySaferObserver>(group, "local_sync_observer");
        parts.messenger->set_stop_event(parts.observer->stopped_event());
        auto filetree_sync = std::make_shared<MutagenSyncSessionReconciler>(
            parts.mutagen_session, [guardian = parts.guardian] { return guardian->get_notices(); },
            parts.observer->stopped_event());
        if (options.is_health_checking_enabled) {
            parts.healthchecker =
                LocalSyncHealthChecker::build(parts.observer->stopped_event(), agent_environment);
        }
        parts.scheduler = std::make_unique<LocalSyncPathBatchScheduler>(
            parts.observer->threading_context(), group, parts.messenger,
            LocalSyncPathBatchScheduler::Reconcilers{parts.branch_sync, filetree_sync}, parts.healthchecker,
            options.debounce_seconds, options.max_debounce_seconds);
        register_batch_scheduler_with_observer(*parts.observer, *parts.scheduler);
        parts.watcher = hook_environment_watcher_into_observer_queue(
            *parts.observer, agent_environment, parts.scheduler->top_level_environment_dirs_to_register());
    } catch (...) {
        undo_quietly("terminating mutagen", [&] { parts.mutagen_session->terminate(true); });
        undo_quietly("stopping the session group", [&] { parts.cg->stop(); });
        throw;
    }
    const auto ready = parts.watcher.ready;
    std::shared_ptr<LocalSyncSession> session(new LocalSyncSession(std::move(parts)));

    // Start.
    try {
        session->observer_->start();
        for (const auto& thread : session->background_threads()) group.start_thread(thread);
        if (!ready->wait(options.environment_watcher_ready_wait)) {
            throw EnvironmentWatcherNotReadyError(
                fmt::format("The agent's file watcher was not ready within {:g}s",
                            options.environment_watcher_ready_wait.count()));
        }
        session->messenger_->on_setup_complete();
    } catch (...) {
        log_exception(std::current_exception(),
                      "local_sync_session: attempting mutagen cleanup after failed start. {}",
                      session_info_text(session->session_info_));
        session->is_stopped_ = true;
        undo_quietly("terminating mutagen", [&] { session->mutagen_session_->terminate(true); });
        undo_quietly("stopping the observer",
                     [&] { session->observer_->ensure_stopped("session.build_and_start"); });
        undo_quietly("stopping the session group", [&] { session->cg_->stop(); });
        undo_quietly("joining the observer", [&] { session->observer_->join(); });
        throw;
    }
    log::info("Local sync started for task {} on branch {}", session->session_info_.task_id.str(),
              session->session_info_.sync_branch);
    return session;
}

std::vector<std::shared_ptr<ObservableThread>> LocalSyncSession::background_threads() const {
    std::vector<std::shared_ptr<ObservableThread>> threads{watchmedo_over_ssh_thread_};
    if (healthchecker_) {
        for (auto& thread : healthchecker_->background_threads()) threads.push_back(std::move(thread));
    }
    return threads;
}

std::optional<LocalSyncSessionState> LocalSyncSession::state() const {
    return build_local_sync_session_state_if_sensible(session_info_, *observer_,
                                                      messenger_->last_sent_message(), scheduler_->status());
}

bool LocalSyncSession::is_fully_stopped() const {
    return observer_->stopped_event()->is_set() && cg_->group().shutdown_event()->is_set();
}

void LocalSyncSession::stop() {
    is_stopped_ = true;
    observer_->stopped_event()->set();
    std::exception_ptr kept_error;
    const bool is_final_batch_done = log_runtime(
        "LOCAL_SYNC.LocalSyncSession.stop.wait_for_final_batch_for_graceful_"
        "shutdown",
        [&] { return scheduler_->wait_for_final_batch_for_graceful_shutdown(options_.final_batch_wait); });
    if (!is_final_batch_done) {
        kept_error = std::make_exception_ptr(
            SyncCleanupError(fmt::format("Terminating mutagen in sync teardown after "
                                         "wait_for_final_batch_for_graceful_shutdown timeout "
                                         "of {:g}s. This means the final batch of changes may not "
                                         "have fully flushed to the agent, "
                                         "though it was likely in a bad state or syncing something "
                                         "suspiciously large regardless.",
                                         options_.final_batch_wait.count()),
                             session_info_.task_id, std::string(kCleanupStepWaitForFinalBatch)));
        log_exception(kept_error, ExceptionPriority::MEDIUM_PRIORITY,
                      "LOCAL_SYNC: final batch wait timed out for task {}", session_info_.task_id.str());
    } else if (!is_paused(scheduler_->status())) {
        log_runtime("LOCAL_SYNC.LocalSyncSession.stop.refresh_notices_by_tag",
                    [&] { scheduler_->refresh_notices_by_tag(); });
        if (!is_paused(scheduler_->status())) {
            try {
                mutagen_session_->flush();
            } catch (const MutagenSyncError&) {
                kept_error = std::current_exception();
                log_exception(kept_error, ExceptionPriority::MEDIUM_PRIORITY,
                              "LOCAL_SYNC: final mutagen flush error from unpaused "
                              "state. Continuing termination and "
                              "will reraise if no other errors are encountered");
            }
        }
    }
    mutagen_session_->terminate();
    clean_up_session_threads(*cg_, *observer_, background_threads(), session_info_.task_id);
    if (kept_error) std::rethrow_exception(kept_error);
}

}  // namespace drovanel
