#include "store/database.hpp"

#include <algorithm>
#include <iterator>

namespace pricelist {

namespace {

bool byName(const nameOrder::entry& a, const nameOrder::entry& b) { return a.name < b.name; }

}  // namespace

std::unique_ptr<database> database::seeded() {
  auto db = std::make_unique<database>();
  db->set("shoes", dollars{50});
  db->set("socks", dollars{5});
  return db;
}

std::optional<dollars> database::lookup(std::string_view name) const {
  std::lock_guard lock(mux);
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return dollars{prices_[it->second]};
}

void database::set(std::string_view name, dollars price) {
  std::lock_guard lock(mux);
  ++changes_;
  auto it = index_.find(name);
  if (it != index_.end()) {
    prices_[it->second] = price.value;
    return;
  }
  names_.push_back(std::make_unique<const std::string>(name));
  std::string_view stored = *names_.back();
  auto slot = static_cast<std::uint32_t>(slotNames_.size());
  slotNames_.push_back(stored);
  prices_.push_back(price.value);
  index_.emplace(stored, slot);
}

std::shared_ptr<const listing> database::snapshot() const {
  std::vector<float> prices;
  std::shared_ptr<const nameOrder> order;
  std::vector<nameOrder::entry> added;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mux);
    if (latest_ && latestChanges_ == changes_) return latest_;
    seen = changes_;
    prices = prices_;
    order = order_;
    std::size_t known = order ? order->entries.size() : 0;
    added.reserve(slotNames_.size() - known);
    for (std::size_t slot = known; slot < slotNames_.size(); ++slot) {
      added.push_back({slotNames_[slot], static_cast<std::uint32_t>(slot)});
    }
  }
  if (!order || !added.empty()) order = extendOrder(order, std::move(added));
  auto made = std::make_shared<const listing>(std::move(order), std::move(prices));
  std::lock_guard lock(mux);
  // A listing made meanwhile from a later instant is as true an answer as
  // this one and fresher; sharing it keeps one listing alive instead of two.
  // Whichever is dropped is freed after the lock is let go: `made` is
  // declared before it.
  if (!latest_ || latestChanges_ < seen) {
    std::swap(latest_, made);
    latestChanges_ = seen;
  }
  return latest_;
}

// Slots only ever grow, so the order of more slots is the old order with the
// new names merged in.
std::shared_ptr<const nameOrder> database::extendOrder(const std::shared_ptr<const nameOrder>& old,
                                                       std::vector<nameOrder::entry> added) const {
  std::sort(added.begin(), added.end(), byName);
  auto fresh = std::make_shared<nameOrder>();
  if (old) {
    fresh->entries.reserve(old->entries.size() + added.size());
    std::merge(old->entries.begin(), old->entries.end(), added.begin(), added.end(),
               std::back_inserter(fresh->entries), byName);
  } else {
    fresh->entries = std::move(added);
  }
  std::lock_guard lock(mux);
  // Another listing may have published a longer order meanwhile; keep that.
  if (!order_ || order_->entries.size() < fresh->entries.size()) order_ = fresh;
  return fresh;
}

}  // namespace pricelist
