#pragma once

// The only way for services and routes to reach a project's local repository: a handle held under
// the project's lock for the body's whole run. The lock is not re-entrant: never open a second
// handle on the same project inside a body.
//
//   auto branch = service.open_local_user_git_repo_for_read(project, [](ReadOnlyGitRepo& repo) {
//       return repo.get_current_git_branch();
//   });

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/ids/object_ids.hpp"
#include "core/services/service.hpp"
#include "services/git_repo/git_repos.hpp"

namespace drovanel {

// What the service needs of a project.
struct GitRepoProject {
    ProjectID object_id;
    // Only "file://" URLs are supported.
    std::optional<std::string> user_git_repo_url;
};

// A record that carries those two fields: the stored project record is one. Taking it by its
// fields keeps this module free of the storage layer.
template <class P>
concept GitRepoProjectSource = requires(const P& project) {
    { project.object_id } -> std::convertible_to<ProjectID>;
    { project.user_git_repo_url } -> std::convertible_to<std::optional<std::string>>;
};

template <GitRepoProjectSource P>
GitRepoProject to_git_repo_project(const P& project) {
    return {.object_id = project.object_id, .user_git_repo_url = project.user_git_repo_url};
}

class GitRepoService : public Service {
  public:
    using Service::Service;

    template <class Body>
    decltype(auto) open_local_user_git_repo_for_read(const GitRepoProject& project, Body&& body) {
        return call_with<ReadOnlyGitRepo>(std::forward<Body>(body),
                                          [&](const auto& inner) { with_local_read_repo(project, inner); });
    }
    template <class Body>
    decltype(auto) open_local_user_git_repo_for_write(const GitRepoProject& project, Body&& body) {
        return call_with<WritableGitRepo>(std::forward<Body>(body),
                                          [&](const auto& inner) { with_local_write_repo(project, inner); });
    }

    // As open_local_user_git_repo_for_read with a body that returns nothing, but without waiting:
    // false, the body not run, while another user holds the repository. For periodic readers, which
    // read again at their next round instead of queueing behind every other user.
    template <GitRepoProjectSource P>
    bool try_open_local_user_git_repo_for_read(const P& project,
                                               const std::function<void(ReadOnlyGitRepo&)>& body) {
        return try_with_local_read_repo(to_git_repo_project(project), body);
    }

    // The same for the stored project record (or any record with its two fields).
    template <GitRepoProjectSource P, class Body>
    decltype(auto) open_local_user_git_repo_for_read(const P& project, Body&& body) {
        return open_local_user_git_repo_for_read(to_git_repo_project(project), std::forward<Body>(body));
    }
    template <GitRepoProjectSource P, class Body>
    decltype(auto) open_local_user_git_repo_for_write(const P& project, Body&& body) {
        return open_local_user_git_repo_for_write(to_git_repo_project(project), std::forward<Body>(body));
    }

  protected:
    virtual void with_local_read_repo(const GitRepoProject& project,
                                      const std::function<void(ReadOnlyGitRepo&)>& body) = 0;
    virtual void with_local_write_repo(const GitRepoProject& project,
                                       const std::function<void(WritableGitRepo&)>& body) = 0;
    virtual bool try_with_local_read_repo(const GitRepoProject& project,
                                          const std::function<void(ReadOnlyGitRepo&)>& body) = 0;

  private:
    // Runs `open(inner)`, where `inner` calls the body on the handle and keeps its result.
    template <class Repo, class Body, class Open>
    static auto call_with(Body&& body, Open&& open) {
        using Result = std::invoke_result_t<Body&, Repo&>;
        if constexpr (std::is_void_v<Result>) {
            open(std::function<void(Repo&)>([&](Repo& repo) { body(repo); }));
        } else {
            std::optional<std::decay_t<Result>> result;
            open(std::function<void(Repo&)>([&](Repo& repo) { result.emplace(body(repo)); }));
            return std::move(*result);
        }
    }
};

}  // namespace drovanel
