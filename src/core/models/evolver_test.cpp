#include "core/models/evolver.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/models/frozen_json.hpp"

namespace drovanel {
namespace evolver_test {

struct Limits {
    int low = 0;
    int high = 10;
    void validate() const {
        if (low > high) throw ValidationError("Limits", {{"", "low must not exceed high"}});
    }
    bool operator==(const Limits&) const = default;
};
BOOST_DESCRIBE_STRUCT(Limits, (), (low, high))

struct Image {
    std::string tag = "base";
    Limits limits;
    bool operator==(const Image&) const = default;
};
BOOST_DESCRIBE_STRUCT(Image, (), (tag, limits))

struct BaseState {
    std::string title;
    bool operator==(const BaseState&) const = default;
};
BOOST_DESCRIBE_STRUCT(BaseState, (), (title))

struct TaskState : BaseState {
    std::optional<std::string> branch_name;
    Image image;
    FrozenDict<std::string, FrozenJSON> environment;
    std::tuple<int, Image> pinned{0, {}};
    std::array<Limits, 2> windows{};
    FrozenSequence<Image> history;
    int undescribed_counter = 0;
    bool operator==(const TaskState&) const = default;
};
BOOST_DESCRIBE_STRUCT(TaskState, (BaseState), (branch_name, image, environment, pinned, windows, history))

TaskState sample_state() {
    TaskState state;
    state.title = "Fix the parser";
    state.branch_name = "fix-parser";
    state.image = {"v1", {1, 5}};
    state.environment = {{"PATH", "/bin"}, {"DEBUG", 1}};
    state.pinned = {7, Image{"pinned", {}}};
    state.windows = {Limits{0, 1}, Limits{2, 3}};
    state.history = {Image{"h0", {}}, Image{"h1", {}}};
    return state;
}

// A node offers only the access its kind has; anything else does not compile.
template <class Node, class Member>
concept HasField = requires(Node& node, Member member) {
    node.field(member);
};
template <class Node>
concept HasIndex = requires(Node& node) {
    node.at(0);
};
template <class Node>
concept HasTupleIndex = requires(Node& node) {
    node.template at<0>();
};

static_assert(HasField<Evolver<Image>, std::string Image::*>);
static_assert(!HasField<Evolver<std::tuple<int, Image>>, std::string Image::*>);
static_assert(!HasField<Evolver<FrozenDict<std::string, Image>>, std::string Image::*>);
static_assert(!HasField<Evolver<Image>, int Limits::*>);
static_assert(HasIndex<Evolver<std::array<int, 2>>>);
static_assert(!HasIndex<Evolver<Image>>);
static_assert(!HasTupleIndex<Evolver<Image>>);
static_assert(!HasIndex<Evolver<std::string>>);

TEST(Evolver, ChillingWithNothingAssignedGivesAnEqualValue) {
    const TaskState state = sample_state();
    auto root = evolver(state);
    // Visiting parts without assigning rebuilds them unchanged.
    root.field(&TaskState::image).field(&Image::limits);
    root.field(&TaskState::environment).at("PATH");
    root.field(&TaskState::pinned).at<1>();
    root.field(&TaskState::windows).at(1);
    root.field(&TaskState::history).at(0);
    EXPECT_EQ(root.chill(), state);
}

TEST(Evolver, EditReplacesOnlyItsPathAndLeavesTheSourceUnchanged) {
    const TaskState state = sample_state();
    auto root = evolver(state);
    root.field(&TaskState::title).assign("");
    root.field(&TaskState::branch_name).assign(std::nullopt);
    root.field(&TaskState::image).field(&Image::limits).field(&Limits::high).assign(50);
    root.field(&TaskState::pinned).at<1>().field(&Image::tag).assign("repinned");
    root.field(&TaskState::windows).at(0).field(&Limits::low).assign(-1);
    root.field(&TaskState::history).at(1).field(&Image::tag).assign("h1b");
    const TaskState edited = root.chill();

    TaskState expected = sample_state();
    expected.title = "";
    expected.branch_name = std::nullopt;
    expected.image.limits.high = 50;
    std::get<1>(expected.pinned).tag = "repinned";
    expected.windows[0].low = -1;
    expected.history = {Image{"h0", {}}, Image{"h1b", {}}};
    EXPECT_EQ(edited, expected);
    EXPECT_EQ(state, sample_state());
}

TEST(Evolver, EveryRecordOnAnEditedPathIsValidatedAgain) {
    struct Row {
        const char* name;
        void (*edit)(Evolver<TaskState>&);
    };
    const std::vector<Row> rows = {
        {"two levels down",
         [](Evolver<TaskState>& root) {
             root.field(&TaskState::image).field(&Image::limits).field(&Limits::low).assign(6);
         }},
        {"inside a tuple",
         [](Evolver<TaskState>& root) {
             root.field(&TaskState::pinned).at<1>().field(&Image::limits).assign(Limits{3, 2});
         }},
        {"inside an array",
         [](Evolver<TaskState>& root) {
             root.field(&TaskState::windows).at(1).field(&Limits::high).assign(0);
         }},
    };
    const TaskState state = sample_state();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto root = evolver(state);
        row.edit(root);
        EXPECT_THROW(root.chill(), ValidationError);
    }
    EXPECT_EQ(state, sample_state());
}

TEST(Evolver, LaterAssignmentsWin) {
    struct Row {
        const char* name;
        void (*edit)(Evolver<TaskState>&);
        Image expected_image;
    };
    const std::vector<Row> rows = {
        {"same node twice",
         [](Evolver<TaskState>& root) {
             auto& tag = root.field(&TaskState::image).field(&Image::tag);
             tag.assign("first");
             tag.assign("second");
         },
         Image{"second", {1, 5}}},
        {"whole record, then one of its fields",
         [](Evolver<TaskState>& root) {
             auto& image = root.field(&TaskState::image);
             image.assign(Image{"new", {2, 3}});
             image.field(&Image::limits).field(&Limits::high).assign(9);
         },
         Image{"new", {2, 9}}},
        {"a field, then the whole record",
         [](Evolver<TaskState>& root) {
             auto& image = root.field(&TaskState::image);
             auto& tag = image.field(&Image::tag);
             tag.assign("lost");
             image.assign(Image{"kept", {}});
             tag.assign("lost again");  // detached from the new value
         },
         Image{"kept", {}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto root = evolver(sample_state());
        row.edit(root);
        EXPECT_EQ(root.chill().image, row.expected_image);
    }
}

TEST(Evolver, MappingNodeAddsMissingKeysAfterTheExistingOnes) {
    auto root = evolver(sample_state());
    auto& environment = root.field(&TaskState::environment);
    environment.at("NEW").assign("value");
    environment.at("PATH").assign("/usr/bin");
    environment.at("ONLY_REACHED");
    const FrozenDict<std::string, FrozenJSON> result = root.chill().environment;
    EXPECT_EQ(fmt::format("{}", result),
              "_FrozenDict({'PATH': '/usr/bin', 'DEBUG': 1, 'NEW': 'value', 'ONLY_REACHED': None})");
}

TEST(Evolver, AccessOutsideTheValueFails) {
    auto root = evolver(sample_state());
    EXPECT_THROW(root.field(&TaskState::history).at(2), Error);
    // The member exists but is not a declared field.
    EXPECT_THROW(root.field(&TaskState::undescribed_counter), TypeError);

    // A missing key of a value type without a null cannot be added.
    struct NoDefault {
        explicit NoDefault(int) {}
    };
    auto mapping = evolver(FrozenDict<std::string, NoDefault>{{"a", NoDefault(1)}});
    mapping.at("a");
    EXPECT_THROW(mapping.at("b"), Error);
}

std::string error_text(auto&& action) {
    try {
        action();
    } catch (const ValueError& error) {
        return error.what();
    }
    return "no ValueError";
}

TEST(Thaw, MutateRebuildsTheThawedRootWithTheNewValue) {
    const TaskState state = sample_state();
    const TaskState edited = mutate(thaw(state).field(&TaskState::image).field(&Image::tag), "v2");
    EXPECT_EQ(edited.image, (Image{"v2", {1, 5}}));
    EXPECT_EQ(state, sample_state());
    // The pending thaw was consumed: a new one may start.
    EXPECT_EQ(mutate(thaw(state).field(&TaskState::environment).at("DEBUG"), nullptr).environment.at("DEBUG"),
              FrozenJSON());
    EXPECT_EQ(mutate(thaw(state), TaskState{}), TaskState{});
}

TEST(Thaw, PendingThawIsOnePerThread) {
    const TaskState state = sample_state();
    struct Row {
        const char* name;
        std::string (*run)(const TaskState&);
        const char* message;
    };
    const std::vector<Row> rows = {
        {"second thaw before mutate",
         [](const TaskState& s) {
             auto first = thaw(s);
             return error_text([&] { thaw(s); });
         },
         "Thaw does not support nested thawing."},
        {"second mutate of one thaw",
         [](const TaskState& s) {
             auto thawed = thaw(s);
             mutate(thawed.field(&TaskState::title), "once");
             return error_text([&] { mutate(thawed.field(&TaskState::title), "twice"); });
         },
         "You must call mutate on a thawed object"},
        {"mutate on another thread",
         [](const TaskState& s) {
             auto thawed = thaw(s);
             std::string text;
             std::thread([&] {
                 text = error_text([&] { mutate(thawed.field(&TaskState::title), "x"); });
             }).join();
             return text;
         },
         "You must call mutate on a thawed object"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.run(state), row.message);
        // A thaw ends with its scope, so it never blocks later ones.
        EXPECT_EQ(mutate(thaw(state).field(&TaskState::title), "after").title, "after");
    }
}

}  // namespace evolver_test
}  // namespace drovanel
