#pragma once

// The bookkeeping behind the session limits of the HTTP transport: which sessions each
// principal (caller identity) holds, in order of last use. A principal's new session beyond
// its own limit ends that principal's least recently used one, so no caller can end another's
// sessions by opening many; when the overall limit is reached, the least recently used session
// of the principal holding the most is ended.
//
// Not thread safe: the owner keeps it under its own lock.

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace kesto::mcp {

class SessionBook {
 public:
  struct Evicted {
    std::vector<std::string> ids;
    std::size_t count = 0;
    // Whether the principal's own limit (rather than the overall one) ended them.
    bool per_principal = false;
  };

  // Records a new session of the principal as its most recently used, after ending what the
  // limits require (0: no limit). Returns the ids of the sessions ended.
  Evicted admit(const std::string& id, const std::string& principal, std::size_t max_total,
                std::size_t max_per_principal);
  // Marks a known session as the principal's most recently used; unknown ids are ignored.
  void touch(const std::string& id, const std::string& principal);
  // Drops a session; unknown ids are ignored.
  void forget(const std::string& id, const std::string& principal);

  std::size_t size() const { return total_; }
  std::size_t count_of(const std::string& principal) const;

 private:
  struct Holdings {
    // Least recently used first.
    std::list<std::string> order;
    std::unordered_map<std::string, std::list<std::string>::iterator> position;
  };
  std::string evict_oldest(Holdings& holdings);

  std::unordered_map<std::string, Holdings> principals_;
  std::size_t total_ = 0;
};

}  // namespace kesto::mcp
