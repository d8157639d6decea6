#define PCRE2_CODE_UNIT_WIDTH 8
#include "kesto/core/regex.hpp"

#include <pcre2.h>

#include "kesto/core/errors.hpp"

namespace kesto {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, unsigned extra_options) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | extra_options, &error_code, &error_offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    throw ValueError("bad regular expression '" + pattern_ + "' at offset " + std::to_string(error_offset) + ": " +
                     reinterpret_cast<const char*>(message));
  }
  impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::string_view Regex::Match::group(std::size_t index) const {
  if (!matched(index)) return {};
  return subject.substr(spans[index].first, spans[index].second - spans[index].first);
}

std::optional<Regex::Match> Regex::match_at(std::string_view subject, std::size_t start, unsigned options) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options, data,
                       nullptr);
  if (rc < 0) {
    pcre2_match_data_free(data);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw ValueError(std::string("regular expression match failed: ") + reinterpret_cast<const char*>(message));
  }
  std::uint32_t pairs = pcre2_get_ovector_count(data);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  Match m;
  m.subject = subject;
  m.spans.reserve(pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      m.spans.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      m.spans.emplace_back(ov[2 * i], ov[2 * i + 1]);
    }
  }
  pcre2_match_data_free(data);
  return m;
}

bool Regex::full_match(std::string_view subject) const {
  return full_match_groups(subject).has_value();
}

std::optional<Regex::Match> Regex::full_match_groups(std::string_view subject) const {
  return match_at(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  return match_at(subject, start, 0);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = search(subject, pos);
    if (!m) break;
    std::size_t end = m->end();
    if (end == m->start()) {
      // Step past an empty match by one whole UTF-8 character.
      std::size_t next = end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
      out.push_back(std::move(*m));
      pos = next;
    } else {
      out.push_back(std::move(*m));
      pos = end;
    }
  }
  return out;
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const Match&)>& replacement) const {
  std::string out;
  std::size_t last = 0;
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(last, m.start() - last));
    out += replacement(m);
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace kesto
