#pragma once
// The price store: item name -> amount, behind one plain lock.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/dollars.hpp"

namespace pricelist {

// One entry of a listing.
struct priceEntry {
  std::string_view name;  // stays valid as long as the store lives
  dollars price;
};

class database {
 public:
  // A store holding the seed entries: shoes at 50 and socks at 5.
  static std::unique_ptr<database> seeded();

  // The amount stored under `name`, if any.
  std::optional<dollars> lookup(std::string_view name) const;

  // Creates the entry or overwrites its amount.
  void set(std::string_view name, dollars price);

  // Every entry as it stood at one instant, in ascending byte order of name.
  // Only a short copy happens under the lock; sorting happens outside it and
  // is reused until a new name arrives, so a large listing never holds up
  // lookups and changes for long.
  std::vector<priceEntry> sortedEntries() const;

  // Guards every read and change of the entries.
  mutable std::mutex mux;

 private:
  struct order {
    std::vector<std::uint32_t> slots;  // indexes into entries_, sorted by name
  };

  std::unordered_map<std::string_view, std::uint32_t> index_;
  // Names are never removed, so each lives in its own stable allocation and
  // entries (and listings) can point at it without copying.
  std::vector<std::unique_ptr<const std::string>> names_;
  std::vector<priceEntry> entries_;             // in order of arrival
  mutable std::shared_ptr<const order> order_;  // for entries_.size() names; null when stale
};

}  // namespace pricelist
