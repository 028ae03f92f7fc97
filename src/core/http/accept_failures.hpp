#pragma once

// How a listening server treats a failed accept: failures that pass once other connections or files
// are closed are waited out (the connection stays in the listen queue); any other ends the server.
//
//   if (error.category() == boost::system::system_category() && is_temporary_accept_failure(error.value()))

#include <cerrno>

namespace drovanel::http {

inline bool is_temporary_accept_failure(int error_number) {
    switch (error_number) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
            return true;
        default:
            return false;
    }
}

}  // namespace drovanel::http
