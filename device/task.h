// SPDX-License-Identifier: GPL-3.0-or-later
// A small coroutine task for the virtual device's sequential code. A Task
// starts when it is awaited (or started by its owner), and resumes its
// awaiter when it finishes (symmetric transfer, so deep chains cost no stack).
#pragma once

// NOTE for everyone writing device code: g++ 12 miscompiles a co_await inside
// the condition of an if/while (e.g. `if (!co_await f()) continue;`): the
// coroutine silently ends. Always await into a local first:
//     bool ok = co_await f();
//     if (!ok) continue;

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "platform/cable.h"

namespace vdev {

template <typename T>
class Task;

namespace detail {

// Coroutine frames come and go all the time (every block, every wait for a
// byte of the set-up or of a command is one), so they are kept for reuse in lists by size instead
// of going back to the heap each time. The lists belong to their thread; a frame freed on another
// thread simply joins that thread's lists. Builds with AddressSanitizer take every frame from the
// heap, so that a frame used after its end is still caught.
class FramePool {
   public:
    static void* take(std::size_t n) {
#if !defined(__SANITIZE_ADDRESS__)
        std::size_t b = bucket(n);
        if (b < BUCKETS) {
            Lists& l = lists();
            if (Free* f = l.head[b]) {
                l.head[b] = f->next;
                return f;
            }
            return ::operator new((b + 1) * GRAIN);
        }
#endif
        return ::operator new(n);
    }
    static void give(void* p, std::size_t n) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
        std::size_t b = bucket(n);
        if (b < BUCKETS) {
            Lists& l = lists();
            l.head[b] = new (p) Free{l.head[b]};
            return;
        }
#else
        (void)n;
#endif
        ::operator delete(p);
    }

   private:
    static constexpr std::size_t GRAIN = 64, BUCKETS = 32;  // frames up to 2 KiB
    struct Free {
        Free* next;
    };
    struct Lists {
        Free* head[BUCKETS] = {};
        ~Lists() {
            for (Free*& h : head)
                while (h) {
                    Free* f = h;
                    h = f->next;
                    ::operator delete(f);
                }
        }
    };
    static std::size_t bucket(std::size_t n) {
        return n == 0 ? 0 : (n - 1) / GRAIN;
    }
    static Lists& lists() {
        thread_local Lists l;
        return l;
    }
};

struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
        auto next = h.promise().continuation;
        return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
};

struct PromiseBase {
    std::coroutine_handle<> continuation{};
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() { std::terminate(); }
    static void* operator new(std::size_t n) { return FramePool::take(n); }
    static void operator delete(void* p, std::size_t n) noexcept { FramePool::give(p, n); }
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
   public:
    struct promise_type : detail::PromiseBase {
        std::optional<T> value;
        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        template <typename U>
        void return_value(U&& v) {
            value.emplace(std::forward<U>(v));
        }
    };

    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    ~Task() {
        if (h_) h_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
        h_.promise().continuation = awaiter;
        return h_;
    }
    T await_resume() { return std::move(*h_.promise().value); }

    // For the owner of a top-level task.
    void start() { h_.resume(); }
    bool done() const { return !h_ || h_.done(); }

   private:
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    std::coroutine_handle<promise_type> h_;
};

template <>
class [[nodiscard]] Task<void> {
   public:
    struct promise_type : detail::PromiseBase {
        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        void return_void() {}
    };

    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    ~Task() {
        if (h_) h_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
        h_.promise().continuation = awaiter;
        return h_;
    }
    void await_resume() {}

    void start() { h_.resume(); }
    bool done() const { return !h_ || h_.done(); }

   private:
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    std::coroutine_handle<promise_type> h_;
};

// Suspends until a condition of `mask` holds on the line or the deadline
// (absolute, µs on the line's clock) has passed. Returns at once when data or
// an idle transmitter is already there.
struct Wait {
    plat::CableEnd& end;
    uint8_t mask;
    uint64_t deadline_us;

    bool await_ready() {
        if ((mask & plat::WAIT_RX) && end.rx_avail()) return true;
        if ((mask & plat::WAIT_TX_IDLE) && end.tx_idle()) return true;
        return end.now_us() >= deadline_us;
    }
    void await_suspend(std::coroutine_handle<> h) { end.arm(mask, deadline_us, h); }
    void await_resume() {}
};

// The same for a caller that has just found that none of the conditions
// holds and the deadline has not passed: it suspends without asking again.
struct WaitArmed {
    plat::CableEnd& end;
    uint8_t mask;
    uint64_t deadline_us;

    bool await_ready() { return false; }
    void await_suspend(std::coroutine_handle<> h) { end.arm(mask, deadline_us, h); }
    void await_resume() {}
};

// A block taken over by the cable's end: received (CableEnd::take_bytes)
// or sent (give_bytes).
struct BlockByEnd {
    plat::CableEnd& end;
    bool send;
    uint8_t* buf;
    unsigned& n;
    unsigned count;
    uint64_t gap_us;

    bool await_ready() { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
        return send ? end.give_bytes(buf, n, count, gap_us, h)
                    : end.take_bytes(buf, n, count, gap_us, h);
    }
    void await_resume() {}
};

}  // namespace vdev
