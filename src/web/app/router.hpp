#pragma once

// Route registration. A handler declares what it needs by the types of its parameters, and the
// router resolves each through the app's providers at every call:
//
//   DecoratedAPIRouter router(add_logging_context);
//   router.add_api_route("/api/v1/projects/{project_id}/tasks", "start_task",
//       [](const HttpRequest& request, const UserSession& session, const CompleteServiceCollection& services)
//       {
//           ...
//       }, {.methods = {"POST"}});                       // operation id "startTask"
//
// Parameters that can be resolved: `const HttpRequest&`, `const UserSession&`,
// `const DrovanelSettings&`, `const CompleteServiceCollection&`, `ConcurrencyGroup&` (the root
// group), `MutableEvent&` (the shutdown event) and `App&` (for its provider slots). Each call has an
// error-reporting scope of its own, so the user its session names is reported for failures of that call only,
// whichever pooled thread serves it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors/reporting_hooks.hpp"
#include "web/app/app.hpp"

namespace drovanel::web {

// One handler call with its arguments bound: what a decorator sees.
struct BoundCall {
    App& app;
    const HttpRequest& request;
    // The handler's user-session argument, when it takes one.
    const UserSession* user_session = nullptr;
};

using Endpoint = std::function<HttpResponse(App&, const HttpRequest&)>;
// Wraps the call of a handler whose arguments are bound.
using Decorator = std::function<HttpResponse(const BoundCall&, const std::function<HttpResponse()>& handler)>;

struct RouteOptions {
    std::vector<std::string> methods = {"GET"};
    // Default: the handler's name in lower camel case.
    std::optional<std::string> operation_id;
    // The handler may wait long (for a change, an answer): such calls may hold at most half the
    // server's handler threads.
    bool is_waiting = false;
};

struct Route {
    std::string path;
    std::vector<std::string> methods;
    std::string operation_id;
    Endpoint endpoint;
    bool is_waiting = false;
};

// "start_task" -> "startTask"; leading underscores stay.
std::string to_lower_camel_case(std::string_view name);

// Calls the handler. It is the one place handlers are called from, so a debugger's break on a
// thrown failure stops in the handler itself.
template <class F, class... Args>
decltype(auto) run_sync_function_with_debugging_support_if_enabled(F&& function, Args&&... arguments) {
    return std::invoke(std::forward<F>(function), std::forward<Args>(arguments)...);
}

// The decorator of the API's routers: runs the handler in the logging context of its user session
// (`request_id`, `user_reference`, `route`), when it takes one.
HttpResponse add_logging_context(const BoundCall& call, const std::function<HttpResponse()>& handler);

namespace router_detail {

// Closes the per-request error-reporting scope (and the user named in it) when the call ends.
class RequestReportingScope {
  public:
    RequestReportingScope();
    ~RequestReportingScope();
    RequestReportingScope(const RequestReportingScope&) = delete;
    RequestReportingScope& operator=(const RequestReportingScope&) = delete;

  private:
    std::unique_ptr<reporting::ReportingScope> scope_;
};

template <class T>
struct Resolver;

template <>
struct Resolver<HttpRequest> {
    static const HttpRequest& resolve(App&, const HttpRequest& request, const DrovanelSettings&) {
        return request;
    }
};
template <>
struct Resolver<DrovanelSettings> {
    static const DrovanelSettings& resolve(App&, const HttpRequest&, const DrovanelSettings& settings) {
        return settings;
    }
};
template <>
struct Resolver<UserSession> {
    static UserSession resolve(App& app, const HttpRequest& request, const DrovanelSettings& settings) {
        return app.providers.get_user_session(app, request, settings);
    }
};
template <>
struct Resolver<CompleteServiceCollection> {
    static const CompleteServiceCollection& resolve(App& app, const HttpRequest& request,
                                                    const DrovanelSettings&) {
        return app.providers.get_services_from_request_or_websocket(app, request);
    }
};
template <>
struct Resolver<ConcurrencyGroup> {
    static ConcurrencyGroup& resolve(App& app, const HttpRequest& request, const DrovanelSettings&) {
        return app.providers.get_root_concurrency_group(app, request);
    }
};
template <>
struct Resolver<App> {
    static App& resolve(App& app, const HttpRequest&, const DrovanelSettings&) { return app; }
};
template <>
struct Resolver<MutableEvent> {
    // Kept for the call: a replaced provider may hand out an event of its own.
    static std::shared_ptr<MutableEvent> resolve(App& app, const HttpRequest&, const DrovanelSettings&) {
        return app.providers.shutdown_event();
    }
};

template <class T>
struct Argument {
    using Type = std::remove_cvref_t<T>;
    using Result = decltype(Resolver<Type>::resolve(std::declval<App&>(), std::declval<const HttpRequest&>(),
                                                    std::declval<const DrovanelSettings&>()));
    // What a provider keeps is referred to; what it makes is kept for the call.
    using Held = std::conditional_t<std::is_reference_v<Result>,
                                    std::reference_wrapper<std::remove_reference_t<Result>>, Result>;
};

template <class T>
decltype(auto) unwrap(T& held) {
    if constexpr (
        requires { held.get(); } && !requires { *held; }) {
        return held.get();
    } else if constexpr (requires { *held; }) {
        return *held;
    } else {
        return (held);
    }
}

template <class Signature>
struct Parameters;
template <class R, class C, class... Args>
struct Parameters<R (C::*)(Args...) const> {
    using Types = std::tuple<Args...>;
};
template <class R, class C, class... Args>
struct Parameters<R (C::*)(Args...)> {
    using Types = std::tuple<Args...>;
};
template <class R, class... Args>
struct Parameters<R (*)(Args...)> {
    using Types = std::tuple<Args...>;
};

template <class F>
using ParametersOf = typename std::conditional_t<std::is_class_v<F>, Parameters<decltype(&F::operator())>,
                                                 Parameters<F>>::Types;

template <class F, class... Args>
Endpoint make_endpoint(F function, std::optional<Decorator> decorator, std::tuple<Args...>*) {
    return [function = std::move(function), decorator = std::move(decorator)](
               App& app, const HttpRequest& request) -> HttpResponse {
        const RequestReportingScope reporting_scope;
        const DrovanelSettings settings = app.providers.get_settings();
        std::tuple<typename Argument<Args>::Held...> held{
            Resolver<typename Argument<Args>::Type>::resolve(app, request, settings)...};
        const auto call = [&]() -> HttpResponse {
            return std::apply(
                [&](auto&... values) {
                    return run_sync_function_with_debugging_support_if_enabled(function, unwrap(values)...);
                },
                held);
        };
        if (!decorator) return call();
        const UserSession* session = nullptr;
        std::apply(
            [&](auto&... values) {
                const auto find = [&](auto& value) {
                    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(unwrap(value))>, UserSession>) {
                        if (session == nullptr) session = &unwrap(value);
                    }
                };
                (find(values), ...);
            },
            held);
        return (*decorator)(BoundCall{.app = app, .request = request, .user_session = session}, call);
    };
}

}  // namespace router_detail

// A router that remembers one decorator and names each route's operation.
class DecoratedAPIRouter {
  public:
    explicit DecoratedAPIRouter(std::optional<Decorator> decorator = std::nullopt)
        : decorator_(std::move(decorator)) {}

    // `handler_name` is the handler's function name: the operation id, unless one is given, is its
    // lower camel case.
    template <class F>
    void add_api_route(std::string path, std::string_view handler_name, F endpoint,
                       RouteOptions options = {}) {
        using Arguments = router_detail::ParametersOf<F>;
        routes_.push_back(Route{
            .path = std::move(path),
            .methods = std::move(options.methods),
            .operation_id =
                options.operation_id ? std::move(*options.operation_id) : to_lower_camel_case(handler_name),
            .endpoint = router_detail::make_endpoint(std::move(endpoint), decorator_,
                                                     static_cast<Arguments*>(nullptr)),
            .is_waiting = options.is_waiting,
        });
    }

    const std::vector<Route>& routes() const { return routes_; }

  private:
    std::optional<Decorator> decorator_;
    std::vector<Route> routes_;
};

}  // namespace drovanel::web
