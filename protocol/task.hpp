#pragma once
// The coroutine type of handlers and of the response writer: lazy, awaited
// by exactly one caller, resumed by whoever holds the innermost suspended
// frame (the connection, once the body the writer waits for is dropped or
// its socket took the output). There is no
// executor: a task runs on the thread that resumes it, and frames come from
// a per-thread pool, so a request that suspends nowhere costs no malloc.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <utility>

namespace pricelist::http {

// Frame memory for tasks. Blocks are kept per size class on the thread that
// frees them; a block freed on another thread than it came from simply joins
// that thread's pool. Sizes above the largest class go to operator new.
namespace framePool {
void* allocate(std::size_t bytes);
void release(void* block, std::size_t bytes) noexcept;
// Blocks this thread keeps for reuse, over all classes (for tests).
std::size_t keptBlocks() noexcept;
}  // namespace framePool

class [[nodiscard]] task {
 public:
  struct promise_type;
  using handle = std::coroutine_handle<promise_type>;

  struct promise_type {
    std::coroutine_handle<> continuation;
    std::exception_ptr fault;
    bool runningInline = false;  // started by an awaiter that is still on the stack

    task get_return_object() noexcept { return task(handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    // A task that ends while its awaiter is still on the stack returns
    // there (the awaiter then goes on without suspending); one resumed later
    // from the loop hands over to its awaiter.
    struct finalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(handle h) noexcept {
        promise_type& p = h.promise();
        if (p.runningInline || !p.continuation) return std::noop_coroutine();
        return p.continuation;
      }
      void await_resume() noexcept {}
    };
    finalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { fault = std::current_exception(); }

    static void* operator new(std::size_t bytes) { return framePool::allocate(bytes); }
    static void operator delete(void* block, std::size_t bytes) noexcept { framePool::release(block, bytes); }
  };

  task() noexcept = default;
  task(task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  task& operator=(task&& other) noexcept {
    if (this != &other) {
      destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  task(const task&) = delete;
  task& operator=(const task&) = delete;
  ~task() { destroy(); }

  // Awaiting runs the task until it first suspends or ends; the awaiter
  // resumes when it ends, with its exception if it threw. A task that ends
  // without suspending returns to its awaiter like a function: a page of a
  // million rows awaiting a million short writes never deepens the stack,
  // whether or not the compiler turns the hand-over into a tail call (it
  // does not at -O1 with the sanitizers).
  bool await_ready() const noexcept { return !h_ || h_.done(); }
  bool await_suspend(std::coroutine_handle<> caller) noexcept {
    promise_type& p = h_.promise();
    p.continuation = caller;
    p.runningInline = true;
    h_.resume();
    p.runningInline = false;
    return !h_.done();
  }
  void await_resume() const {
    if (h_ && h_.promise().fault) std::rethrow_exception(h_.promise().fault);
  }

  // For the outermost owner, which nobody awaits: start() runs the task up
  // to its first suspension; afterwards whoever holds the innermost
  // suspended frame resumes it, and done() tells when it ended.
  void start() {
    if (h_ && !h_.done()) h_.resume();
  }
  bool done() const noexcept { return !h_ || h_.done(); }
  // The exception that ended the task, if any (only once done()).
  std::exception_ptr fault() const noexcept { return h_ ? h_.promise().fault : nullptr; }

  // Destroys the frame, suspended or ended; frames it awaits are owned by
  // task objects inside it and go with it.
  void destroy() noexcept {
    if (h_) std::exchange(h_, {}).destroy();
  }

 private:
  explicit task(handle h) noexcept : h_(h) {}
  handle h_;
};

}  // namespace pricelist::http
