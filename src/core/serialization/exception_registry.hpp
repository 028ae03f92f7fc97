#pragma once

// The registry of exception types: how an exception of each registered type becomes the arguments
// stored in a SerializedException, and how those arguments make it again. Apart from the record
// (serialized_exception.hpp) because it instantiates the codec for every argument type: only the
// files that register or look up types include it.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/errors/errors.hpp"
#include "core/models/json.hpp"
#include "core/serialization/serialized_exception.hpp"

namespace drovanel {

struct ExceptionTypeEntry {
    std::string qualified_name;
    const std::type_info* type = nullptr;
    // The constructor's arguments of an exception of this type.
    std::function<std::vector<SerializedArg>(const std::exception_ptr&, const std::optional<FixedTraceback>&)>
        arguments_of;
    // A new exception from arguments; throws when they do not fit.
    std::function<std::exception_ptr(const std::vector<SerializedArg>&)> construct;
};

void register_exception_type(ExceptionTypeEntry entry);
const ExceptionTypeEntry* find_exception_type(std::string_view qualified_name);
const ExceptionTypeEntry* find_exception_type(const std::type_info& type);

namespace serialized_exception_detail {

SerializedArg to_arg(const std::exception_ptr& eptr, const std::optional<FixedTraceback>& traceback);

template <class T>
SerializedArg argument_to_arg(const T& value, const std::optional<FixedTraceback>& traceback) {
    if constexpr (std::is_same_v<T, std::exception_ptr>) {
        return to_arg(value, traceback);
    } else {
        return json::dump_value(value, json::DumpOptions{});
    }
}

std::exception_ptr construct_nested(const SerializedArg& arg);

template <class T>
T arg_to_argument(const SerializedArg& arg) {
    if constexpr (std::is_same_v<T, std::exception_ptr>) {
        return construct_nested(arg);
    } else {
        if (arg.is_exception()) throw TypeError("expected a value, got an exception");
        return model_load<T>(arg.value());
    }
}

}  // namespace serialized_exception_detail

// The registry entry of E: `arguments_of` gives the values E's constructor takes, in order.
template <class E, class... Args>
ExceptionTypeEntry make_exception_type_entry(std::string qualified_name,
                                             std::function<std::tuple<Args...>(const E&)> arguments_of) {
    ExceptionTypeEntry entry;
    entry.qualified_name = std::move(qualified_name);
    entry.type = &typeid(E);
    entry.arguments_of = [arguments_of](const std::exception_ptr& eptr,
                                        const std::optional<FixedTraceback>& tb) {
        std::vector<SerializedArg> args;
        if (const auto* exception = exception_cast<E>(eptr)) {
            std::apply(
                [&](const auto&... values) {
                    (args.push_back(serialized_exception_detail::argument_to_arg(values, tb)), ...);
                },
                arguments_of(*exception));
        }
        return args;
    };
    entry.construct = [](const std::vector<SerializedArg>& args) {
        if (args.size() != sizeof...(Args)) {
            throw TypeError(fmt::format("expected {} arguments, got {}", sizeof...(Args), args.size()));
        }
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return std::make_exception_ptr(E(serialized_exception_detail::arg_to_argument<Args>(args[I])...));
        }
        (std::index_sequence_for<Args...>{});
    };
    return entry;
}

// The entry of E, constructed from its text alone.
template <class E>
ExceptionTypeEntry make_exception_type_entry(std::string qualified_name) {
    return make_exception_type_entry<E, std::string>(
        std::move(qualified_name), std::function<std::tuple<std::string>(const E&)>([](const E& e) {
            if constexpr (std::is_base_of_v<BaseException, E>) {
                return std::tuple<std::string>(e.message());
            } else {
                return std::tuple<std::string>(e.what());
            }
        }));
}

// Registers E under `qualified_name`; `arguments_of` gives the values E's constructor takes, in order.
template <class E, class... Args>
void register_exception_type(std::string qualified_name,
                             std::function<std::tuple<Args...>(const E&)> arguments_of) {
    register_exception_type(
        make_exception_type_entry<E, Args...>(std::move(qualified_name), std::move(arguments_of)));
}

// Registers E, constructed from its text alone.
template <class E>
void register_exception_type(std::string qualified_name) {
    register_exception_type(make_exception_type_entry<E>(std::move(qualified_name)));
}

}  // namespace drovanel
