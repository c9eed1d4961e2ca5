#pragma once
// The price store: item name -> amount, behind one plain lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/dollars.hpp"

namespace pricelist {

// One entry of a listing.
struct priceEntry {
  std::string_view name;  // stays valid as long as the store lives
  dollars price;
};

// Names sorted by their bytes, each with the slot of its amount. Shared by
// listings and never changed once made.
struct nameOrder {
  struct entry {
    std::string_view name;
    std::uint32_t slot;
  };
  std::vector<entry> entries;
};

// Every entry as it stood at one instant, in ascending byte order of name.
// Never changed once made, so any number of readers share one, each with a
// cursor of its own.
class listing {
 public:
  listing(std::shared_ptr<const nameOrder> order, std::vector<float> prices)
      : order_(std::move(order)), prices_(std::move(prices)) {}

  std::size_t size() const { return order_->entries.size(); }
  priceEntry operator[](std::size_t i) const {
    const auto& e = order_->entries[i];
    return {e.name, dollars{prices_[e.slot]}};
  }

 private:
  std::shared_ptr<const nameOrder> order_;
  std::vector<float> prices_;  // by slot
};

class database {
 public:
  // A store holding the seed entries: shoes at 50 and socks at 5.
  static std::unique_ptr<database> seeded();

  // The amount stored under `name`, if any.
  std::optional<dollars> lookup(std::string_view name) const;

  // Creates the entry or overwrites its amount.
  void set(std::string_view name, dollars price);

  // All entries at one instant. Listings taken while the store does not
  // change are one shared object, so a reader that stalls halfway through a
  // page of many entries holds a reference, not a copy. After a change the
  // next listing copies the amounts under the lock (and the names that
  // arrived since the last listing); sorting happens outside it and is kept
  // for later listings, so a listing barely holds up lookups and changes.
  // Example: two calls with no set() between them return the same pointer.
  std::shared_ptr<const listing> snapshot() const;

 private:
  // Guards every read and change of the entries.
  mutable std::mutex mux;

  std::shared_ptr<const nameOrder> extendOrder(const std::shared_ptr<const nameOrder>& old,
                                               std::vector<nameOrder::entry> added) const;

  // Names are never removed, so each lives in its own stable allocation and
  // everything else can point at it without copying.
  std::vector<std::unique_ptr<const std::string>> names_;
  std::unordered_map<std::string_view, std::uint32_t> index_;  // name -> slot
  std::vector<std::string_view> slotNames_;                    // by slot, in order of arrival
  std::vector<float> prices_;                                  // by slot
  std::uint64_t changes_ = 0;                                  // sets so far
  mutable std::shared_ptr<const nameOrder> order_;             // of the first order_->entries.size() slots
  // The newest listing made and the changes_ it shows; it is current while
  // they are equal.
  mutable std::shared_ptr<const listing> latest_;
  mutable std::uint64_t latestChanges_ = 0;
};

}  // namespace pricelist
