#include "core/errors/errors.hpp"

#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace drovanel {
namespace errors_test_helpers {

[[gnu::noinline]] void throw_value_error_from_named_function() {
    throw ValueError("bad value");
}

std::exception_ptr capture(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Names only its direct base, like most domain errors do.
class DerivedErrorForTest : public ExpectedError {
  public:
    DerivedErrorForTest(int code, std::exception_ptr cause)
        : ExpectedError(fmt::format("code {}", code), cause) {}
};

// Resident memory of this process, in bytes.
long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

void format_a_stack_on_a_new_thread() {
    std::thread thread([] {
        const auto eptr = capture(throw_value_error_from_named_function);
        EXPECT_NE(format_exception(eptr).find("throw_value_error_from_named_function"), std::string::npos);
    });
    thread.join();
}

}  // namespace errors_test_helpers

TEST(Errors, OrdinaryHandlersCatchTelvoErrorButNotABareRuntimeException) {
    auto caught_as_std = [](auto&& thrower) {
        try {
            thrower();
        } catch (const std::exception&) {
            return true;
        } catch (const BaseException&) {
            return false;
        }
        return false;
    };
    EXPECT_TRUE(caught_as_std([] { throw ExpectedError("bad input"); }));
    EXPECT_FALSE(caught_as_std([] { throw TelvoRuntimeException("internal"); }));
}

TEST(Errors, TerminationRequestsPassOrdinaryHandlers) {
    struct Row {
        const char* name;
        std::function<void()> thrower;
    };
    const std::vector<Row> rows = {
        {"interrupt", [] { throw KeyboardInterrupt(); }},
        {"exit", [] { throw SystemExit(3); }},
        {"cancellation", [] { throw Cancellation("stopped by the user"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bool reached_termination_handler = false;
        try {
            try {
                row.thrower();
            } catch (const std::exception&) {
                ADD_FAILURE() << "an ordinary handler swallowed a termination request";
            }
        } catch (const TerminationRequest&) {
            reached_termination_handler = true;
        }
        EXPECT_TRUE(reached_termination_handler);
    }
}

TEST(Errors, LoggedMarkSurvivesRethrowThroughExceptionPtr) {
    std::exception_ptr eptr;
    try {
        throw TelvoError("boom");
    } catch (const BaseException& e) {
        e.mark_logged();
        eptr = std::current_exception();
    }
    try {
        std::rethrow_exception(eptr);
    } catch (const TelvoError& e) {
        EXPECT_TRUE(e.was_logged_by_log_exception());
        EXPECT_STREQ(e.what(), "boom");
    }
}

TEST(Errors, CauseSurvivesInheritedAndDerivedConstructors) {
    const auto cause = errors_test_helpers::capture([] { throw TypeError("root"); });
    struct Row {
        const char* name;
        std::function<void()> thrower;
    };
    const std::vector<Row> rows = {
        {"ordinary error", [&] { throw Error("e", cause); }},
        {"inherited constructor", [&] { throw ValueError("v", cause); }},
        {"inherited twice", [&] { throw ExpectedError("x", cause); }},
        {"derived class naming its direct base",
         [&] { throw errors_test_helpers::DerivedErrorForTest(3, cause); }},
        {"runtime exception", [&] { throw TelvoRuntimeException("r", cause); }},
        {"cancellation", [&] { throw Cancellation("c", cause); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto eptr = errors_test_helpers::capture(row.thrower);
        const auto* base = exception_cast<BaseException>(eptr);
        ASSERT_NE(base, nullptr);
        EXPECT_EQ(base->cause(), cause);
        EXPECT_FALSE(base->stack().is_empty());
    }
    EXPECT_EQ(exception_text(errors_test_helpers::capture(
                  [&] { throw errors_test_helpers::DerivedErrorForTest(3, cause); })),
              "code 3");
}

TEST(Errors, TracebackShowsTheThrowingFunctionButNotTheCaptureMachinery) {
    const auto eptr =
        errors_test_helpers::capture(errors_test_helpers::throw_value_error_from_named_function);
    const auto text = format_exception(eptr);
    EXPECT_EQ(text.rfind("Traceback (most recent call last):\n", 0), 0u) << text;
    EXPECT_NE(text.find("throw_value_error_from_named_function"), std::string::npos) << text;
    EXPECT_NE(text.find("errors_test.cpp"), std::string::npos) << text;
    EXPECT_EQ(text.find("CapturedStack::capture"), std::string::npos) << text;
    EXPECT_EQ(text.find("BaseException::BaseException"), std::string::npos) << text;
    EXPECT_EQ(text.find("ValueError::"), std::string::npos) << text;
    const std::string last_line = "drovanel::ValueError: bad value\n";
    ASSERT_GE(text.size(), last_line.size());
    EXPECT_EQ(text.substr(text.size() - last_line.size()), last_line);

    // Outermost first: the test body comes before the function that threw.
    EXPECT_LT(text.find("TracebackShowsTheThrowingFunction"),
              text.find("throw_value_error_from_named_function"))
        << text;
}

TEST(Errors, TracebackPrintsTheCauseFirst) {
    const int inner_line = __LINE__ + 1;
    const auto inner = errors_test_helpers::capture([] { throw ValueError("inner"); });
    const auto outer = errors_test_helpers::capture([&] { throw TelvoError("outer", inner); });
    const auto text = format_exception(outer);
    const auto inner_at = text.find("drovanel::ValueError: inner\n");
    const auto link_at = text.find("The above exception was the direct cause of the following exception:");
    const auto outer_at = text.find("drovanel::TelvoError: outer\n");
    ASSERT_NE(inner_at, std::string::npos) << text;
    ASSERT_NE(link_at, std::string::npos) << text;
    ASSERT_NE(outer_at, std::string::npos) << text;
    EXPECT_LT(inner_at, link_at);
    EXPECT_LT(link_at, outer_at);
    // The cause's traceback reaches the line that threw it.
    const auto throw_frame = fmt::format("errors_test.cpp\", line {}, in ", inner_line);
    EXPECT_LT(text.rfind(throw_frame, inner_at), inner_at) << text;
}

// Describing an exception resolves no stack; its traceback, read later (the exception gone, from
// several threads), is the text formatting it at once gives, resolved once.
TEST(Errors, DescribedTracebackIsResolvedOnceWhenReadAndIsTheFormattedText) {
    const auto cause =
        errors_test_helpers::capture(errors_test_helpers::throw_value_error_from_named_function);
    ExceptionInfo info;
    std::string formatted_at_once;
    const auto before = CapturedStack::resolution_count();
    try {
        throw TelvoError("outer", cause);
    } catch (const TelvoError& e) {
        info = describe_exception(&e, &e, typeid(e));
        EXPECT_EQ(CapturedStack::resolution_count(), before);
        formatted_at_once = format_exception(std::current_exception());
    }
    const auto resolved_at_once = CapturedStack::resolution_count() - before;
    EXPECT_EQ(resolved_at_once, 2u);  // the exception's stack and its cause's
    EXPECT_EQ(info.type, "drovanel::TelvoError");
    EXPECT_EQ(info.value, "outer");
    EXPECT_FALSE(info.traceback.empty());

    const ExceptionInfo copy = info;
    std::vector<std::string> read(4);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < read.size(); ++i) {
        readers.emplace_back([&, i] { read[i] = (i % 2 == 0 ? info : copy).traceback.str(); });
    }
    for (auto& reader : readers) reader.join();
    for (const auto& text : read) EXPECT_EQ(text, formatted_at_once);
    EXPECT_EQ(CapturedStack::resolution_count() - before, 2 * resolved_at_once);
    EXPECT_NE(formatted_at_once.find("throw_value_error_from_named_function"), std::string::npos)
        << formatted_at_once;

    // Without a stack there is nothing to defer.
    EXPECT_FALSE(describe_exception(errors_test_helpers::capture([] {
                     throw std::out_of_range("range");
                 })).traceback.is_deferred());
}

TEST(Errors, ExceptionCastTestsTheHeldType) {
    const auto expected = errors_test_helpers::capture([] { throw ExpectedError("user"); });
    const auto standard = errors_test_helpers::capture([] { throw std::out_of_range("range"); });
    const auto integer = errors_test_helpers::capture([] { throw 7; });

    EXPECT_NE(exception_cast<TelvoError>(expected), nullptr);
    EXPECT_NE(exception_cast<std::exception>(expected), nullptr);
    EXPECT_EQ(exception_cast<ValueError>(expected), nullptr);
    EXPECT_EQ(exception_cast<BaseException>(standard), nullptr);
    EXPECT_EQ(exception_cast<std::exception>(nullptr), nullptr);
    ASSERT_NE(exception_cast<int>(integer), nullptr);
    EXPECT_EQ(*exception_cast<int>(integer), 7);

    // The dynamic type, also for exceptions outside our tree.
    EXPECT_EQ(exception_type_name(expected), "drovanel::ExpectedError");
    EXPECT_EQ(exception_type_name(standard), "std::out_of_range");
    EXPECT_EQ(exception_type_name(integer), "int");
    EXPECT_EQ(exception_text(standard), "range");
}

TEST(Errors, ExceptionGroupIsOrdinaryOnlyWhenEveryMemberIs) {
    const auto value_error = errors_test_helpers::capture([] { throw ValueError("one"); });
    const auto interrupt = errors_test_helpers::capture([] { throw KeyboardInterrupt(); });

    const auto ordinary = make_exception_group("two failures", {value_error, value_error});
    ASSERT_NE(exception_cast<ExceptionGroup>(ordinary), nullptr);
    EXPECT_EQ(exception_cast<ExceptionGroup>(ordinary)->exceptions().size(), 2u);
    EXPECT_NE(exception_cast<std::exception>(ordinary), nullptr);

    const auto with_interrupt = make_exception_group("mixed", {value_error, interrupt});
    EXPECT_EQ(exception_cast<std::exception>(with_interrupt), nullptr);
    ASSERT_NE(exception_cast<BaseExceptionGroup>(with_interrupt), nullptr);
    EXPECT_NE(exception_cast<KeyboardInterrupt>(
                  exception_cast<BaseExceptionGroup>(with_interrupt)->exceptions()[1]),
              nullptr);

    const auto text = format_exception(ordinary);
    EXPECT_NE(text.find("drovanel::ExceptionGroup: two failures"), std::string::npos) << text;
    EXPECT_NE(text.find("2 of 2"), std::string::npos) << text;
}

TEST(Errors, SystemExitKeepsItsCode) {
    const auto eptr = errors_test_helpers::capture([] { throw SystemExit(4); });
    ASSERT_NE(exception_cast<SystemExit>(eptr), nullptr);
    EXPECT_EQ(exception_cast<SystemExit>(eptr)->exit_code(), 4);
    EXPECT_EQ(exception_text(eptr), "4");
}

// The debug information read to name frames is kept once for the process, not once per thread
// that ever formatted a stack (tens of MB each, never given back).
TEST(Errors, FormattingStacksOnManyThreadsKeepsMemoryFlat) {
    errors_test_helpers::format_a_stack_on_a_new_thread();
    const long before = errors_test_helpers::resident_bytes();
    for (int i = 0; i < 16; ++i) {
        errors_test_helpers::format_a_stack_on_a_new_thread();
    }
    const long grown = errors_test_helpers::resident_bytes() - before;
    EXPECT_LT(grown, 100L << 20) << "grew by " << (grown >> 20) << " MB";
}

}  // namespace drovanel
