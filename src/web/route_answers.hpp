#pragma once

// The answers the API routes give and the request bodies they read, one form each.
//
//   const auto body = load_body<ForkTaskRequest>(request);   // 422 for whatever does not load
//   return json_answer(view);                                 // 200, camelCase JSON
//   return null_answer();                                     // 200, null

#include <string_view>

#include "core/models/json.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {
namespace route_answers_detail {

// Called in a handler of the load's failure: rethrows it as a ValidationError unless it is one or not
// a failure of the input.
[[noreturn]] void rethrow_as_invalid_body(std::string_view type_name);

}  // namespace route_answers_detail

// A 200 answer of `value` as camelCase JSON.
template <class T>
HttpResponse json_answer(const T& value) {
    return HttpResponse::json(200, model_dump_json(value, {.is_camel_case = true}));
}

// A 200 answer of JSON null.
HttpResponse null_answer();

// The request body as a T. Whatever does not load (a malformed id inside, a record's own check
// included) is invalid input, a ValidationError, which the routes answer with 422.
template <class T>
T load_body(const HttpRequest& request) {
    try {
        return model_load_json<T>(request.body);
    } catch (...) {
        route_answers_detail::rethrow_as_invalid_body(json::type_name_of<T>());
    }
}

}  // namespace drovanel::web
