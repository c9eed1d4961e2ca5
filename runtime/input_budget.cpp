#include "runtime/input_budget.hpp"

#include <algorithm>
#include <utility>

namespace pricelist::runtime {

inputBudget::inputBudget(std::size_t bytes, std::size_t reserve, std::function<void(unsigned loop)> notify)
    : shareable_(bytes > reserve ? bytes - reserve : 0), reserveBytes_(reserve), notify_(std::move(notify)) {}

void inputBudget::charge(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  shared_ += bytes;
}

void inputBudget::uncharge(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  shared_ -= bytes;
  serveLine();
}

bool inputBudget::ask(account& a, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (a.waiting || a.handed) return false;
  // Nobody is passed over: with others in line, this one waits after them.
  if (!first_ && grant(a, bytes)) {
    return true;
  }
  a.wanted = bytes;
  a.waiting = true;
  a.prev = last_;
  a.next = nullptr;
  (last_ ? last_->next : first_) = &a;
  last_ = &a;
  ++inLine_;
  return false;
}

void inputBudget::leave(account& a) {
  std::lock_guard lock(mutex_);
  if (a.waiting) unlink(a);
  if (a.handed) {
    auto& mine = granted_[a.loop];
    mine.erase(std::find(mine.begin(), mine.end(), &a));
    a.handed = false;
  }
  shared_ -= a.shared;
  reserved_ -= a.reserve;
  a.shared = a.reserve = 0;
  if (a.holdsReserve) {
    a.holdsReserve = false;
    reserveTaken_ = false;
  }
  serveLine();
}

void inputBudget::takeGranted(unsigned loop, std::vector<account*>& out) {
  std::lock_guard lock(mutex_);
  if (loop >= granted_.size()) return;
  for (account* a : granted_[loop]) {
    a->handed = false;
    out.push_back(a);
  }
  granted_[loop].clear();
}

std::size_t inputBudget::held() const {
  std::lock_guard lock(mutex_);
  return shared_ + reserved_;
}

std::size_t inputBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return inLine_;
}

// Under the lock: from the shared part while it has room, else the reserve
// when nobody holds it.
bool inputBudget::grant(account& a, std::size_t bytes) {
  if (a.holdsReserve && reserved_ + bytes <= reserveBytes_) {
    reserved_ += bytes;
    a.reserve += bytes;
    return true;
  }
  if (shared_ + bytes <= shareable_) {
    shared_ += bytes;
    a.shared += bytes;
    return true;
  }
  if (!reserveTaken_ && bytes <= reserveBytes_) {
    reserveTaken_ = true;
    a.holdsReserve = true;
    reserved_ += bytes;
    a.reserve += bytes;
    return true;
  }
  return false;
}

// Under the lock: grants what those in line asked for, oldest first, and
// stops at the first that does not fit, so nobody is passed over.
void inputBudget::serveLine() {
  while (first_ && grant(*first_, first_->wanted)) {
    account& a = *first_;
    unlink(a);
    a.wanted = 0;
    a.handed = true;
    if (granted_.size() <= a.loop) granted_.resize(a.loop + 1);
    granted_[a.loop].push_back(&a);
    if (notify_) notify_(a.loop);
  }
}

void inputBudget::unlink(account& a) {
  (a.prev ? a.prev->next : first_) = a.next;
  (a.next ? a.next->prev : last_) = a.prev;
  a.prev = a.next = nullptr;
  a.waiting = false;
  --inLine_;
}

}  // namespace pricelist::runtime
