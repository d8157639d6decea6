#include "kesto/mcp/session_book.hpp"

namespace kesto::mcp {

std::string SessionBook::evict_oldest(Holdings& holdings) {
  std::string id = std::move(holdings.order.front());
  holdings.order.pop_front();
  holdings.position.erase(id);
  --total_;
  return id;
}

SessionBook::Evicted SessionBook::admit(const std::string& id, const std::string& principal, std::size_t max_total,
                                        std::size_t max_per_principal) {
  Evicted evicted;
  Holdings& own = principals_[principal];
  while (max_per_principal > 0 && own.order.size() >= max_per_principal) {
    evicted.ids.push_back(evict_oldest(own));
    evicted.per_principal = true;
  }
  while (max_total > 0 && total_ >= max_total) {
    // The principal holding the most gives one up; with equal holdings, the one admitting.
    Holdings* largest = &own;
    for (auto& [name, holdings] : principals_) {
      if (holdings.order.size() > largest->order.size()) largest = &holdings;
    }
    if (largest->order.empty()) break;
    evicted.ids.push_back(evict_oldest(*largest));
  }
  own.order.push_back(id);
  own.position[id] = std::prev(own.order.end());
  ++total_;
  for (auto it = principals_.begin(); it != principals_.end();) {
    it = it->second.order.empty() ? principals_.erase(it) : std::next(it);
  }
  evicted.count = evicted.ids.size();
  return evicted;
}

void SessionBook::touch(const std::string& id, const std::string& principal) {
  auto holder = principals_.find(principal);
  if (holder == principals_.end()) return;
  auto found = holder->second.position.find(id);
  if (found == holder->second.position.end()) return;
  holder->second.order.splice(holder->second.order.end(), holder->second.order, found->second);
}

void SessionBook::forget(const std::string& id, const std::string& principal) {
  auto holder = principals_.find(principal);
  if (holder == principals_.end()) return;
  auto found = holder->second.position.find(id);
  if (found == holder->second.position.end()) return;
  holder->second.order.erase(found->second);
  holder->second.position.erase(found);
  --total_;
  if (holder->second.order.empty()) principals_.erase(holder);
}

std::size_t SessionBook::count_of(const std::string& principal) const {
  auto holder = principals_.find(principal);
  return holder == principals_.end() ? 0 : holder->second.order.size();
}

}  // namespace kesto::mcp
