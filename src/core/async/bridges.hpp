#pragma once

// Blocking code calling asynchronous code. Each call submits the work to an event loop (the
// process-wide background loop unless one is given), blocks the calling thread until it is done, and
// rethrows its failure there.
//
//   auto head_hash = sync([&repo] { return repo.head_hash(); });      // repo.head_hash() is awaitable
//   std::string hash = head_hash();
//
//   for (const Line& line : sync_generator(read_lines)(path)) ...     // an object with `next()`
//
//   sync_contextmanager(repo.temporary_commit("wip")).run([&](const std::string& commit) { ... });
//
// Never call these from the loop's own thread: the call would wait for itself (an Error says so).
//
// In this code base an asynchronous generator is an object whose `next()` returns an
// awaitable<std::optional<Item>> (absent at the end), and an asynchronous scoped object is one with
// `enter()` returning an awaitable of the value handed to the block, and `exit(failure)` returning an
// awaitable<bool>: true when it swallowed the block's failure.

#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/task.hpp"

namespace drovanel {

// Runs `op` as a task of `loop`, blocks until it ends and returns its result or rethrows its failure.
template <class T>
T block_on(AsyncLoop& loop, boost::asio::awaitable<T> op, std::string name = {}) {
    if (loop.is_loop_thread()) {
        throw Error("Cannot block on an event loop from its own thread: the call would wait for itself");
    }
    return spawn(loop, std::move(op), std::move(name)).take_blocking();
}

template <class T>
T block_on(boost::asio::awaitable<T> op, std::string name = {}) {
    return block_on(background_loop(), std::move(op), std::move(name));
}

// Wraps an asynchronous function into a blocking one that runs each call on the background loop.
template <class F>
auto sync(F func) {
    return [func = std::move(func)](auto&&... args) {
        return block_on(background_loop(), std::invoke(func, std::forward<decltype(args)>(args)...));
    };
}

template <class G>
using AsyncGeneratorItem = typename decltype(std::declval<G&>().next())::value_type::value_type;

template <class G>
concept AsyncGenerator = requires(G& generator) {
    { generator.next() } -> std::same_as<boost::asio::awaitable<std::optional<AsyncGeneratorItem<G>>>>;
};

// A blocking, lazy sequence over an asynchronous generator: each item is fetched through the loop
// when asked for. Also a range (input iterators).
template <AsyncGenerator G>
class SyncGenerator {
  public:
    using Item = AsyncGeneratorItem<G>;

    explicit SyncGenerator(G generator, AsyncLoop& loop = background_loop())
        : generator_(std::make_unique<G>(std::move(generator))), loop_(&loop) {}

    // The next item; absent once the generator has ended.
    std::optional<Item> next() {
        if (is_ended_) {
            return std::nullopt;
        }
        auto item = block_on(*loop_, generator_->next());
        is_ended_ = !item.has_value();
        return item;
    }

    class iterator {
      public:
        using value_type = Item;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        explicit iterator(SyncGenerator* owner) : owner_(owner), item_(owner->next()) {}

        Item& operator*() const { return *item_; }
        iterator& operator++() {
            item_ = owner_->next();
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.item_.has_value(); }

      private:
        SyncGenerator* owner_ = nullptr;
        mutable std::optional<Item> item_;
    };

    iterator begin() { return iterator(this); }
    std::default_sentinel_t end() const { return {}; }

  private:
    std::unique_ptr<G> generator_;
    AsyncLoop* loop_;
    bool is_ended_ = false;
};

// Wraps a function returning an asynchronous generator into one returning the blocking sequence.
template <class F>
auto sync_generator(F func) {
    return [func = std::move(func)](auto&&... args) {
        return SyncGenerator(std::invoke(func, std::forward<decltype(args)>(args)...));
    };
}

template <class S>
using AsyncScopedValue = typename decltype(std::declval<S&>().enter())::value_type;

template <class S>
concept AsyncScoped = requires(S& scoped, std::exception_ptr failure) {
    { scoped.enter() } -> std::same_as<boost::asio::awaitable<AsyncScopedValue<S>>>;
    { scoped.exit(failure) } -> std::same_as<boost::asio::awaitable<bool>>;
};

// A blocking scope around an asynchronous scoped object.
template <AsyncScoped S>
class SyncScope {
  public:
    using Value = AsyncScopedValue<S>;

    explicit SyncScope(S scoped, AsyncLoop& loop = background_loop())
        : scoped_(std::make_unique<S>(std::move(scoped))), loop_(&loop) {}

    // Awaits entry, hands its value to `body` (nothing when entry gives none), then awaits exit: with
    // the block's failure, which is rethrown unless exit swallowed it; or with none. A body that
    // returns a value gives it back in an optional, absent when exit swallowed the block's failure.
    template <class Body>
    auto run(Body&& body) {
        if constexpr (std::is_void_v<Value>) {
            block_on(*loop_, scoped_->enter());
            return finish(std::forward<Body>(body));
        } else {
            Value value = block_on(*loop_, scoped_->enter());
            return finish([&body, &value]() -> decltype(auto) { return body(value); });
        }
    }

  private:
    template <class Block>
    auto finish(Block&& block) {
        using Result = std::invoke_result_t<Block&>;
        std::optional<async_detail::StoredResult<Result>> result;
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<Result>) {
                block();
                result.emplace();
            } else {
                result.emplace(block());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure != nullptr) {
            if (!block_on(*loop_, scoped_->exit(failure))) {
                std::rethrow_exception(failure);
            }
        } else {
            block_on(*loop_, scoped_->exit(nullptr));
        }
        if constexpr (!std::is_void_v<Result>) {
            return result;
        }
    }

    std::unique_ptr<S> scoped_;
    AsyncLoop* loop_;
};

template <AsyncScoped S>
SyncScope<S> sync_contextmanager(S async_scoped_object) {
    return SyncScope<S>(std::move(async_scoped_object));
}

// Wraps a function returning an asynchronous scoped object into one returning the blocking scope.
template <class F>
auto sync_contextmanager_func(F func) {
    return [func = std::move(func)](auto&&... args) {
        return sync_contextmanager(std::invoke(func, std::forward<decltype(args)>(args)...));
    };
}

}  // namespace drovanel
