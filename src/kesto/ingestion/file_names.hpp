#pragma once

// File names as document ids and manifest keys. Ids and keys are UTF-8 text, while a file name
// is any bytes; a name that is not UTF-8 gets a text form that leads back to the file. The
// relative paths of corpus_walk (list_tree, relative_posix) are written in this form, and
// join_rel reads it, so a path that goes through an id or a manifest key finds its file again.

#include <string>
#include <string_view>

namespace kesto::ingestion {

// A file name or relative path as valid UTF-8 text: the bytes themselves when they are valid
// UTF-8, else each byte that is not part of valid UTF-8 written as a backslash, "x" and two
// lower-case hexadecimal digits (a Latin-1 "ÿ" byte alone gives \xff). Pure and thread safe.
std::string escape_name(std::string_view bytes);

// The bytes that escape_name turned into `text`; any text that escape_name cannot have made
// from other bytes (valid names among them) is returned as it is. Pure and thread safe.
std::string unescape_name(std::string_view text);

}  // namespace kesto::ingestion
