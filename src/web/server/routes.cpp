#include "web/server/routes.hpp"

#include <utility>

#include "config/user_config_file.hpp"
#include "core/analytics/posthog.hpp"
#include "web/auth/session_token.hpp"
#include "web/auth/sign_in.hpp"
#include "web/routes/config_routes.hpp"
#include "web/routes/gateway_proxy.hpp"
#include "web/routes/manual_merge.hpp"
#include "web/routes/project_routes.hpp"
#include "web/routes/repository_routes.hpp"
#include "web/routes/sync_routes.hpp"
#include "web/routes/task_message_routes.hpp"
#include "web/routes/task_routes.hpp"
#include "web/stream/stream_everything.hpp"

namespace drovanel::web {

App APP("Drovanel V1 API");
DecoratedAPIRouter router(add_logging_context);

HttpResponse set_session_token_cookie(const DrovanelSettings& settings) {
    return session_token_cookie(settings);
}

namespace routes_detail {

template <class F>
RouteRow make_row(Registration registration, std::vector<std::string> methods, std::string path,
                  std::string handler_name, F handler, std::optional<std::string> operation_id = std::nullopt,
                  bool is_waiting = false) {
    DecoratedAPIRouter app_routes;
    DecoratedAPIRouter& target = registration == Registration::APP ? app_routes : router;
    target.add_api_route(
        path, handler_name, std::move(handler),
        {.methods = methods, .operation_id = std::move(operation_id), .is_waiting = is_waiting});
    const Route& route = target.routes().back();
    return RouteRow{.methods = std::move(methods),
                    .path = std::move(path),
                    .handler_name = std::move(handler_name),
                    .registration = registration,
                    .operation_id = route.operation_id,
                    .endpoint = route.endpoint,
                    .is_waiting = route.is_waiting};
}

std::vector<RouteRow> build_route_table() {
    using enum Registration;
    constexpr std::string_view kProject = "/api/v1/projects/{project_id}";
    const std::string project(kProject);
    const std::string task = project + "/tasks/{task_id}";
    std::vector<RouteRow> rows;
    rows.push_back(
        make_row(ROUTER, {"GET"}, "/api/v1/session-token", "set_session_token_cookie",
                 [](const DrovanelSettings& settings) { return set_session_token_cookie(settings); }));
    rows.push_back(make_row(ROUTER, {"GET"}, "/api/v1/telemetry_info", "get_telemetry_info",
                            [](const UserSession& session) { return get_telemetry_info(session); }));
    rows.push_back(make_row(ROUTER, {"GET"}, "/api/v1/provider_statuses", "get_provider_statuses",
                            [](const UserSession& session, const CompleteServiceCollection& services) {
                                return get_provider_statuses(session, services);
                            }));
    rows.push_back(make_row(ROUTER, {"GET"}, "/api/v1/config/status", "get_config_status",
                            [](const UserSession& session, const CompleteServiceCollection& services) {
                                return get_config_status(session, services);
                            }));
    rows.push_back(make_row(ROUTER, {"POST"}, "/api/v1/config/email", "save_user_email",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services, ConcurrencyGroup& root_group) {
                                return save_user_email(request, session, services, root_group);
                            }));
    rows.push_back(make_row(ROUTER, {"GET"}, "/api/v1/config/dependencies", "get_dependencies_status",
                            [](const UserSession& session, ConcurrencyGroup& root_group) {
                                return get_dependencies_status(session, root_group);
                            }));
    rows.push_back(make_row(
        ROUTER, {"POST"}, "/api/v1/config/api-key", "save_api_key",
        [](const HttpRequest& request, const UserSession& session,
           const CompleteServiceCollection& services) { return save_api_key(request, session, services); }));
    rows.push_back(make_row(ROUTER, {"POST"}, "/api/v1/config/bedrock-key", "save_bedrock_key",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
                                return save_bedrock_key(request, session, services);
                            }));
    rows.push_back(make_row(ROUTER, {"POST"}, "/api/v1/config/privacy", "save_privacy_settings",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
                                return save_privacy_settings(request, session, services);
                            }));
    rows.push_back(make_row(ROUTER, {"POST"}, "/api/v1/config/complete", "complete_onboarding",
                            [](const UserSession& session, const CompleteServiceCollection& services) {
                                return complete_onboarding(session, services);
                            }));
    rows.push_back(make_row(ROUTER, {"GET"}, "/api/v1/config", "get_user_config",
                            [](const UserSession& session, const CompleteServiceCollection& services) {
                                return get_user_config(session, services);
                            }));
    rows.push_back(make_row(ROUTER, {"PUT"}, "/api/v1/config", "update_user_config",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
                                return update_user_config(request, session, services);
                            }));
    rows.push_back(make_row(ROUTER, {"POST"}, "/api/v1/start_anthropic_oauth", "start_anthropic_oauth",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
                                return start_anthropic_oauth(request, session, services);
                            }));
    rows.push_back(make_row(ROUTER, {"POST"}, "/api/v1/cancel_anthropic_oauth", "cancel_anthropic_oauth",
                            [](const UserSession& session, const CompleteServiceCollection& services) {
                                return cancel_anthropic_oauth(session, services);
                            }));
    rows.push_back(make_row(ROUTER, {"GET"}, "/api/v1/anthropic_credentials_exists",
                            "anthropic_credentials_exists",
                            [](const UserSession& session, const CompleteServiceCollection& services) {
                                return anthropic_credentials_exists(session, services);
                            }));
    rows.push_back(make_row(ROUTER, {"PUT"}, "/api/v1/projects/{project_id}/default_system_prompt",
                            "update_default_system_prompt",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
                                return update_default_system_prompt(request, session, services);
                            }));
    rows.push_back(make_row(
        APP, {"POST"}, "/api/v1/projects/{project_id}/tasks/{task_id}/transfer-to-agent",
        "transfer_from_local_to_task",
        [](const HttpRequest& request, const UserSession& session,
           const CompleteServiceCollection& services) {
            return transfer_from_local_to_task(request, session, services);
        },
        "transferToAgent"));
    rows.push_back(make_row(
        APP, {"POST"}, "/api/v1/projects/{project_id}/tasks/{task_id}/transfer-to-local",
        "transfer_from_task_to_local",
        [](const HttpRequest& request, const UserSession& session, const CompleteServiceCollection& services,
           MutableEvent& shutdown) {
            return transfer_from_task_to_local(request, session, services, shutdown);
        },
        "transferToLocal", true));
    rows.push_back(make_row(
        ROUTER, {"POST"}, "/api/v1/projects/{project_id}/tasks/{task_id}/git-commit", "git_commit_in_task",
        [](const HttpRequest& request, const UserSession& session, const CompleteServiceCollection& services,
           MutableEvent& shutdown) { return git_commit_in_task(request, session, services, shutdown); },
        std::nullopt, true));
    rows.push_back(make_row(
        ROUTER, {"GET"}, project + "/tasks", "get_tasks",
        [](const HttpRequest& request, const UserSession& session, const CompleteServiceCollection& services,
           const DrovanelSettings& settings) { return get_tasks(request, session, services, settings); }));
    rows.push_back(make_row(
        ROUTER, {"POST"}, project + "/tasks", "start_task",
        [](const HttpRequest& request, const UserSession& session, const CompleteServiceCollection& services,
           const DrovanelSettings& settings, ConcurrencyGroup& root_group) {
            return start_task(request, session, services, settings, root_group);
        }));
    rows.push_back(make_row(
        ROUTER, {"POST"}, task + "/fix", "add_fix",
        [](const HttpRequest& request, const UserSession& session,
           const CompleteServiceCollection& services) { return add_fix(request, session, services); }));
    rows.push_back(make_row(
        ROUTER, {"POST"}, task + "/fork", "fork_task",
        [](const HttpRequest& request, const UserSession& session, const CompleteServiceCollection& services,
           const DrovanelSettings& settings) { return fork_task(request, session, services, settings); }));
    rows.push_back(make_row(
        ROUTER, {"POST"}, task + "/restore", "restore_task",
        [](const HttpRequest& request, const UserSession& session,
           const CompleteServiceCollection& services) { return restore_task(request, session, services); }));
    rows.push_back(make_row(
        ROUTER, {"POST"}, task + "/read-file", "get_file",
        [](const HttpRequest& request, const UserSession& session,
           const CompleteServiceCollection& services) { return get_file(request, session, services); }));
    rows.push_back(make_row(ROUTER, {"GET"}, task + "/exist", "get_task_existence",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
                                return get_task_existence(request, session, services);
                            }));
    rows.push_back(make_row(
        ROUTER, {"DELETE"}, task, "delete_task",
        [](const HttpRequest& request, const UserSession& session,
           const CompleteServiceCollection& services) { return delete_task(request, session, services); }));
    rows.push_back(make_row(
        ROUTER, {"POST"}, task + "/messages", "send_message",
        [](const HttpRequest& request, const UserSession& session,
           const CompleteServiceCollection& services) { return send_message(request, session, services); }));
    rows.push_back(make_row(
        ROUTER, {"POST"}, task + "/message", "send_message_generic",
        [](const HttpRequest& request, const UserSession& session, const CompleteServiceCollection& services,
           MutableEvent& shutdown) { return send_message_generic(request, session, services, shutdown); },
        std::nullopt, true));
    rows.push_back(make_row(
        ROUTER, {"POST"}, task + "/compact", "compact_task",
        [](const HttpRequest& request, const UserSession& session, const CompleteServiceCollection& services,
           MutableEvent& shutdown) { return compact_task(request, session, services, shutdown); },
        std::nullopt, true));
    rows.push_back(make_row(
        ROUTER, {"POST"}, task + "/commands", "send_command",
        [](const HttpRequest& request, const UserSession& session,
           const CompleteServiceCollection& services) { return send_command(request, session, services); }));
    rows.push_back(make_row(
        ROUTER, {"PATCH"}, task + "/archive", "archive_task",
        [](const HttpRequest& request, const UserSession& session,
           const CompleteServiceCollection& services) { return archive_task(request, session, services); }));
    rows.push_back(make_row(ROUTER, {"GET"}, project + "/files_and_folders", "get_files_and_folders",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
                                return get_files_and_folders(request, session, services);
                            }));
    rows.push_back(make_row(
        ROUTER, {"GET"}, project + "/repo_info", "get_repo_info",
        [](const HttpRequest& request, const UserSession& session,
           const CompleteServiceCollection& services) { return get_repo_info(request, session, services); }));
    rows.push_back(make_row(ROUTER, {"GET"}, task + "/artifacts/{artifact_name}", "get_artifact_data",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
                                return get_artifact_data(request, session, services);
                            }));
    rows.push_back(make_row(ROUTER, {"GET"}, task + "/artifacts/{artifact_name}/raw", "get_artifact_data_raw",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
                                return get_artifact_data_raw(request, session, services);
                            }));
    const std::string sync_task = "/api/sync/projects/{project_id}/tasks/{task_id}";
    rows.push_back(make_row(ROUTER, {"POST"}, sync_task + "/enable", "enable_task_sync",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services, const DrovanelSettings& settings) {
                                return enable_task_sync(request, session, services, settings);
                            }));
    rows.push_back(make_row(ROUTER, {"POST"}, sync_task + "/disable", "disable_task_sync",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
                                return disable_task_sync(request, session, services);
                            }));
    rows.push_back(make_row(ROUTER, {"GET"}, "/api/sync/global_singleton_state",
                            "get_global_sync_state_stopgap",
                            [](const UserSession& session, const CompleteServiceCollection& services) {
                                return get_global_sync_state_stopgap(session, services);
                            }));
    rows.push_back(make_row(
        ROUTER, {"POST"}, task + "/interrupt", "interrupt_task",
        [](const HttpRequest& request, const UserSession& session, const CompleteServiceCollection& services,
           MutableEvent& shutdown) { return interrupt_task(request, session, services, shutdown); },
        std::nullopt, true));
    rows.push_back(make_row(
        ROUTER, {"POST"}, "/api/v1/testing/cleanup-images", "trigger_image_cleanup",
        [](const UserSession& session, const CompleteServiceCollection& services,
           const DrovanelSettings& settings) { return trigger_image_cleanup(session, services, settings); }));
    rows.push_back(make_row(
        ROUTER, {"GET"}, "/api/v1/health", "get_health_check",
        [](const CompleteServiceCollection& services, const DrovanelSettings& settings,
           ConcurrencyGroup& root_group) { return get_health_check(services, settings, root_group); }));
    rows.push_back(make_row(
        APP, {"GET"}, "/api/v1/auth/login", "login",
        [](const HttpRequest& request, const DrovanelSettings& settings) { return login(request, settings); },
        "login"));
    rows.push_back(make_row(
        APP, {"GET"}, "/api/v1/auth/callback", "auth_callback",
        [](const HttpRequest& request, const DrovanelSettings& settings) {
            return auth_callback(request, settings);
        },
        "authCallback"));
    rows.push_back(make_row(
        APP, {"POST"}, "/api/v1/auth/renew-tokens", "renew_tokens",
        [](const HttpRequest& request, const DrovanelSettings& settings) {
            return renew_tokens(request, settings);
        },
        "renewTokens"));
    rows.push_back(make_row(
        APP, {"GET"}, "/api/v1/auth/logout", "logout",
        [](const UserSession& session, const DrovanelSettings& settings) {
            return logout(session, settings);
        },
        "logout"));
    rows.push_back(make_row(
        APP, {"GET"}, "/api/v1/auth/me", "current_user",
        [](const UserSession& session) { return current_user(session); }, "currentUser"));
    rows.push_back(make_row(
        ROUTER, {"DELETE"}, task + "/messages/{message_id}", "delete_message",
        [](const HttpRequest& request, const UserSession& session, const CompleteServiceCollection& services,
           MutableEvent& shutdown) { return delete_message(request, session, services, shutdown); },
        std::nullopt, true));
    rows.push_back(make_row(ROUTER, {"POST"}, task + "/messages/{message_id}/feedback", "submit_feedback",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
                                return submit_feedback(request, session, services);
                            }));
    rows.push_back(
        make_row(ROUTER, {"GET"}, "/api/v1/ping_sentry", "ping_sentry", [] { return ping_sentry(); }));
    rows.push_back(make_row(ROUTER, {"POST"}, "/api/v1/projects/{project_id}/set-most-recently-used",
                            "set_most_recently_used_project", [](const HttpRequest& request) {
                                return set_most_recently_used_project(request);
                            }));
    rows.push_back(make_row(ROUTER, {"GET"}, "/api/v1/projects/most-recently-used",
                            "get_most_recently_used_project",
                            [] { return get_most_recently_used_project(); }));
    rows.push_back(make_row(ROUTER, {"DELETE"}, "/api/v1/projects/{project_id}", "delete_project",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
                                return delete_project(request, session, services);
                            }));
    rows.push_back(make_row(ROUTER, {"GET"}, "/api/v1/projects/active", "get_active_projects",
                            [](const UserSession& session, const CompleteServiceCollection& services) {
                                return get_active_projects(session, services);
                            }));
    rows.push_back(make_row(ROUTER, {"POST"}, "/api/v1/projects/initialize", "initialize_project",
                            [](const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services, ConcurrencyGroup& root_group) {
                                return initialize_project(request, session, services, root_group);
                            }));
    rows.push_back(make_row(ROUTER, {"GET"}, "/api/v1/projects", "list_projects",
                            [](const UserSession& session, const CompleteServiceCollection& services) {
                                return list_projects(session, services);
                            }));
    rows.push_back(
        make_row(ROUTER, {"POST"}, "/api/v1/projects/init-git", "initialize_git_repository",
                 [](const HttpRequest& request, const UserSession& session, ConcurrencyGroup& root_group) {
                     return initialize_git_repository(request, session, root_group);
                 }));
    rows.push_back(
        make_row(ROUTER, {"POST"}, "/api/v1/projects/create-initial-commit", "create_initial_commit",
                 [](const HttpRequest& request, const UserSession& session, ConcurrencyGroup& root_group) {
                     return create_initial_commit(request, session, root_group);
                 }));
    rows.push_back(make_row(APP, {"GET"}, "/api/v1/stream/ws", "stream_everything_websocket",
                            [](const HttpRequest& request, App& app, const DrovanelSettings& settings) {
                                return stream_everything_websocket(request, app, settings);
                            }));
    rows.push_back(make_row(ROUTER, {"GET"}, "/_ws_types/streaming_update", "_ws_type_streaming_update",
                            [] { return _ws_type_streaming_update(); }));
    rows.push_back(make_row(ROUTER, {"GET"}, "/_types/user_config_field", "_type_user_config_field",
                            [] { return _type_user_config_field(); }));
    rows.push_back(
        make_row(ROUTER, {"GET"}, "/_element_tags", "_element_tags", [] { return _element_tags(); }));
    // After every API route, whatever its registration: a client-side path reloads the frontend.
    rows.push_back(
        make_row(APP, {"GET"}, "/{filename:path}", "serve_static", [](const HttpRequest& request, App& app) {
            return serve_static(request, app.providers.get_resource_root());
        }));
    rows.push_back(make_row(GATEWAY, {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"},
                            "/gateway/{path:path}", "gateway_proxy",
                            [](const HttpRequest& request, const DrovanelSettings& settings) {
                                return gateway_proxy(request, settings);
                            }));
    return rows;
}

}  // namespace routes_detail

const std::vector<RouteRow>& route_table() {
    static const std::vector<RouteRow> rows = routes_detail::build_route_table();
    return rows;
}

std::vector<Route> routes_in_match_order() {
    std::vector<Route> routes;
    const auto is_catch_all = [](const RouteRow& row) { return row.path.starts_with("/{"); };
    for (const Registration registration : {Registration::APP, Registration::ROUTER, Registration::GATEWAY}) {
        for (const auto& row : route_table()) {
            if (row.registration != registration || is_catch_all(row)) continue;
            routes.push_back(Route{.path = row.path,
                                   .methods = row.methods,
                                   .operation_id = row.operation_id,
                                   .endpoint = row.endpoint,
                                   .is_waiting = row.is_waiting});
        }
    }
    for (const auto& row : route_table()) {
        if (!is_catch_all(row)) continue;
        routes.push_back(Route{.path = row.path,
                               .methods = row.methods,
                               .operation_id = row.operation_id,
                               .endpoint = row.endpoint,
                               .is_waiting = row.is_waiting});
    }
    return routes;
}

}  // namespace drovanel::web
