#pragma once

// What the corpus loaders share: the lazy sequence they hand out, the listing of a source tree,
// the two path orders, the confinement of links to the walked tree, and the decoding of corpus
// text files.
//
// The free functions are pure or read the file system only, and may run on several threads at
// once; a Sequence has one consumer.

#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/core/models.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/ingestion/document_caps.hpp"

namespace kesto::ingestion {

// A predicate on a path found by a walk: true keeps the file.
using PathFilter = std::function<bool(const std::filesystem::path&)>;

// A sequence read once, in order: each next() gives the next element, or no value at the end.
// Nothing runs until the first element is asked for; an error of the producer reaches the
// caller of next() (or of begin() and ++ when iterated) and ends the sequence. Not thread safe:
// one consumer.
template <typename T>
class Sequence {
 public:
  using Next = std::function<std::optional<T>()>;

  explicit Sequence(Next next) : next_(std::move(next)) {}

  std::optional<T> next() {
    if (done_) return std::nullopt;
    try {
      auto item = next_();
      if (!item) done_ = true;
      return item;
    } catch (...) {
      done_ = true;
      throw;
    }
  }

  // Every remaining element, in order.
  std::vector<T> collect() {
    std::vector<T> out;
    while (auto item = next()) out.push_back(std::move(*item));
    return out;
  }

  // The sequence as a pull callback (for documents: a DocumentSource). The callback shares the
  // sequence's position.
  std::function<std::optional<T>()> as_source() const { return next_; }

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    iterator() = default;
    explicit iterator(Sequence* owner) : owner_(owner) { advance(); }
    reference operator*() const { return *current_; }
    pointer operator->() const { return &*current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const iterator& a, const iterator& b) { return a.owner_ == b.owner_; }

   private:
    void advance() {
      current_ = owner_->next();
      if (!current_) owner_ = nullptr;
    }
    Sequence* owner_ = nullptr;
    std::optional<T> current_;
  };

  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  Next next_;
  bool done_ = false;
};

using PathSequence = Sequence<std::filesystem::path>;
using DocumentSequence = Sequence<Document>;

// A sequence that runs `produce` at the first request and then hands out its elements.
template <typename T>
Sequence<T> deferred_sequence(std::function<std::vector<T>()> produce) {
  struct State {
    std::function<std::vector<T>()> produce;
    std::optional<std::vector<T>> items;
    std::size_t pos = 0;
  };
  auto state = std::make_shared<State>();
  state->produce = std::move(produce);
  return Sequence<T>([state]() -> std::optional<T> {
    if (!state->items) state->items = state->produce();
    if (state->pos >= state->items->size()) return std::nullopt;
    return std::move((*state->items)[state->pos++]);
  });
}

// One entry below a walked root.
struct TreeEntry {
  std::string rel;  // relative path, "/" between components
  bool is_link = false;
  bool is_directory = false;  // a real directory, not a link to one
  bool is_regular = false;    // a regular file, not a link to one
};

// Every entry below `root` at any depth (the root itself excluded), names beginning with a dot
// included, in no particular order. Links to directories are listed but not entered; a
// directory that cannot be listed contributes nothing. `enter` (when given) decides for each
// real directory, by its relative path, whether its content is listed.
std::vector<TreeEntry> list_tree(const std::filesystem::path& root,
                                 const std::function<bool(const std::string& rel)>& enter = {});

// Order of relative paths component by component, each compared by code point, a path whose
// components lead another's first: "a/z.json" < "a-b.json".
bool component_less(const std::string& a, const std::string& b);

// Whether the entry (of `list_tree` below `root`) is a regular file the walk may hand out: a
// regular file, or a link whose final target is a regular file that lies inside the real
// location of the root. `real_root` is the canonical form of the root.
bool is_confined_regular_file(const std::filesystem::path& root, const std::filesystem::path& real_root,
                              const TreeEntry& entry);

// The canonical form of a root folder, or the root itself when that cannot be resolved.
std::filesystem::path real_root_of(const std::filesystem::path& root);

// Whether the path names an existing directory (a link to one counts).
bool is_folder(const std::filesystem::path& path);

// Takes out of `rels` (relative paths below `root` of files a walk keeps) every link whose
// target is another of them (fs::links_to_listed), saying how many on the "kesto" logger; the
// number taken out.
std::size_t drop_inner_links(const std::filesystem::path& root, std::vector<std::string>& rels);

// How a corpus folder is walked.
struct CorpusWalkOptions {
  PathFilter path_filter{};      // when given, only the paths it accepts
  bool component_order = false;  // sort relative paths component by component, else by code point
};

// The walk of a corpus folder, deferred until the first element is asked for: the regular files
// below `source_dir` (links confined to the tree, links to another file of the walk left out with
// drop_inner_links) whose path `wanted` accepts and that pass the
// options' path filter, sorted by their relative paths as the options say. Raises
// FileNotFoundError "<axis_word> source not found: <source_dir>" at the first element when the
// folder is missing.
PathSequence walk_corpus(const std::filesystem::path& source_dir, const std::string& axis_word,
                         const std::function<bool(const std::filesystem::path&)>& wanted, CorpusWalkOptions options);

// `root` joined with a relative path written with "/", "." components of the root left out.
std::filesystem::path join_rel(const std::filesystem::path& root, const std::string& rel);

// The path of `path` relative to `root`, compared lexically by components (no link is resolved;
// "." components and repeated separators are ignored), written with "/". Throws ValueError when
// `path` does not lie below `root`.
std::string relative_posix(const std::filesystem::path& path, const std::filesystem::path& root);

// A corpus text file: the bytes decoded as UTF-8 with one leading byte-order mark dropped, CR LF
// and lone CR turned into LF. Throws the read's OSError kinds, DocumentSkipped for a file over
// the document cap, binary or outside `inside` (read_document_bytes), or UnicodeDecodeError.
std::string read_corpus_text(const std::filesystem::path& path,
                             const std::optional<std::filesystem::path>& inside = std::nullopt);

// One leading byte-order mark (EF BB BF) removed.
std::string_view drop_bom(std::string_view bytes);

// The name's suffix: from its last dot to its end, when that dot is neither the first nor the
// last character of the name; else empty.
std::string name_suffix(std::string_view name);

}  // namespace kesto::ingestion
