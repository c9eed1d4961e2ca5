#include "store/database.hpp"

#include <algorithm>

namespace pricelist {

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
  return entries_[it->second].price;
}

void database::set(std::string_view name, dollars price) {
  std::lock_guard lock(mux);
  auto it = index_.find(name);
  if (it != index_.end()) {
    entries_[it->second].price = price;
    return;
  }
  names_.push_back(std::make_unique<const std::string>(name));
  std::string_view key = *names_.back();
  entries_.push_back({key, price});
  index_.emplace(key, static_cast<std::uint32_t>(entries_.size() - 1));
  order_.reset();
}

std::vector<priceEntry> database::sortedEntries() const {
  std::vector<priceEntry> entries;
  std::shared_ptr<const order> sorted;
  {
    std::lock_guard lock(mux);
    entries = entries_;
    sorted = order_;
  }
  if (!sorted || sorted->slots.size() != entries.size()) {
    auto fresh = std::make_shared<order>();
    fresh->slots.resize(entries.size());
    for (std::uint32_t i = 0; i < fresh->slots.size(); ++i) fresh->slots[i] = i;
    std::sort(fresh->slots.begin(), fresh->slots.end(),
              [&](std::uint32_t a, std::uint32_t b) { return entries[a].name < entries[b].name; });
    sorted = fresh;
    std::lock_guard lock(mux);
    // Publish only if no name arrived meanwhile; entries are append-only, so
    // an order for the same count is the same order.
    if (entries_.size() == entries.size()) order_ = sorted;
  }
  std::vector<priceEntry> result;
  result.reserve(entries.size());
  for (std::uint32_t i : sorted->slots) result.push_back(entries[i]);
  return result;
}

}  // namespace pricelist
