#include "web/route_answers.hpp"

#include <string>

#include "core/ids/typeid_errors.hpp"

namespace drovanel::web {
namespace route_answers_detail {

void rethrow_as_invalid_body(std::string_view type_name) {
    try {
        throw;
    } catch (const ValidationError&) {
        throw;
    } catch (const ValueError& error) {
        throw ValidationError(std::string(type_name), {{.location = "", .message = error.what()}});
    } catch (const TypeIDError& error) {
        throw ValidationError(std::string(type_name), {{.location = "", .message = error.what()}});
    } catch (const TypeIDPrefixMismatchError& error) {
        throw ValidationError(std::string(type_name), {{.location = "", .message = error.what()}});
    }
}

}  // namespace route_answers_detail

HttpResponse null_answer() {
    return HttpResponse::json(200, "null");
}

}  // namespace drovanel::web
