#pragma once
// One budget for the input the service holds for requests it has not
// finished reading, shared by every loop: however many clients send large
// heads at once, the service holds no more than the budget. A connection
// that needs more than there is waits in line, unread (TCP holds its client
// back), and goes on once room frees, in the order the connections began to
// wait.
//
// Connections ask once a head takes more than one read, for what the
// largest head needs, so a head once begun always finishes (see
// inputBuffer). One reserve of that size is kept for one connection at a
// time, for the oldest that waits when the rest is full: one head can
// always be read, whatever the bytes charged without asking took.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace pricelist::runtime {

// Whoever waits in the budget's line: told on its loop's thread once the
// room it waited for is granted.
class roomWaiter {
 public:
  virtual void roomGranted() = 0;

 protected:
  ~roomWaiter() = default;
};

class inputBudget {
 public:
  // What one connection holds of the budget. Its fields belong to the
  // budget and change under its lock; the connection keeps the account
  // while it holds input and hands it to leave() before it goes.
  struct account {
    account* prev = nullptr;  // in line
    account* next = nullptr;
    unsigned loop = 0;             // the loop that serves the connection
    roomWaiter* waiter = nullptr;  // told by its loop
    std::size_t shared = 0;        // bytes held of the shared part
    std::size_t reserve = 0;       // bytes held of the reserve
    std::size_t wanted = 0;        // bytes asked for while in line
    bool waiting = false;          // in line
    bool handed = false;           // granted in line, not yet taken by its loop
    bool holdsReserve = false;
  };

  // `bytes` in all, of which `reserve` are kept for one connection at a
  // time (at least the most one connection can need); `notify(loop)` is
  // called, under the budget's lock, when an account of that loop was
  // granted what it waited for.
  inputBudget(std::size_t bytes, std::size_t reserve, std::function<void(unsigned loop)> notify);
  inputBudget(const inputBudget&) = delete;
  inputBudget& operator=(const inputBudget&) = delete;

  // Charges bytes a connection already holds (what is left of a read that
  // had to be taken): never refused, so a request that fits in one read
  // never waits for the budget. uncharge gives them back.
  void charge(std::size_t bytes);
  void uncharge(std::size_t bytes);
  // Asks for `bytes` more. True when they are granted now; otherwise the
  // account waits in line, after those already there, and its loop is
  // notified once they are.
  bool ask(account& a, std::size_t bytes);
  // Everything the account holds goes back (granted or not yet taken), and
  // it leaves the line; its turn at the reserve ends. Room that frees goes
  // to those in line, in order.
  void leave(account& a);
  // Appends the accounts of `loop` granted since the last call; each is
  // then no longer `handed` and holds what it asked for.
  void takeGranted(unsigned loop, std::vector<account*>& out);

  // For tests and figures.
  std::size_t held() const;
  std::size_t waiting() const;

 private:
  bool grant(account& a, std::size_t bytes);
  void serveLine();
  void unlink(account& a);

  mutable std::mutex mutex_;
  const std::size_t shareable_;  // bytes outside the reserve
  const std::size_t reserveBytes_;
  std::function<void(unsigned)> notify_;
  std::size_t shared_ = 0;
  std::size_t reserved_ = 0;
  bool reserveTaken_ = false;
  account* first_ = nullptr;  // the line, oldest first
  account* last_ = nullptr;
  std::size_t inLine_ = 0;
  std::vector<std::vector<account*>> granted_;  // by loop
};

}  // namespace pricelist::runtime
