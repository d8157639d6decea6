#pragma once

// Regular expressions on PCRE2, compiled for UTF-8 with Unicode properties (\w, \d, \s and
// character classes are Unicode-aware) and JIT where available. One compiled Regex may be
// used from many threads at once: each match has its own match data.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto {

class Regex {
 public:
  // Extra PCRE2 compile options beside UTF and UCP (PCRE2_CASELESS, PCRE2_MULTILINE, ...).
  // Throws ValueError naming the pattern and PCRE2's message when it does not compile.
  explicit Regex(std::string_view pattern, unsigned extra_options = 0);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  struct Match {
    // Byte offsets of each group (group 0 is the whole match); npos for a group that did not
    // take part.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::string_view subject;

    std::size_t start(std::size_t group = 0) const { return spans[group].first; }
    std::size_t end(std::size_t group = 0) const { return spans[group].second; }
    bool matched(std::size_t group) const {
      return group < spans.size() && spans[group].first != std::string_view::npos;
    }
    std::string_view group(std::size_t index = 0) const;
  };

  // Whether the whole subject matches (anchored at both ends; a final line feed is not
  // skipped the way "$" would).
  bool full_match(std::string_view subject) const;
  // The whole-subject match with its groups, if any.
  std::optional<Match> full_match_groups(std::string_view subject) const;
  // The first match at or after byte offset `start`.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // Every non-overlapping match, left to right.
  std::vector<Match> find_all(std::string_view subject) const;
  // The subject with every match replaced by what `replacement` returns for it.
  std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& replacement) const;

  const std::string& pattern() const { return pattern_; }

 private:
  std::optional<Match> match_at(std::string_view subject, std::size_t start, unsigned options) const;

  std::string pattern_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kesto
