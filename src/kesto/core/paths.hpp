#pragma once

// Where an installation keeps its data on disk. All state lives under one home directory
// (~/.kesto unless KESTO_HOME says otherwise): the store directory "data", the staging root
// "staging" and the per-machine env file ".env". KESTO_PERSIST_DIR moves only the store
// directory and KESTO_STAGING_DIR only the staging root.
//
// Nothing is cached: every call reads the process environment and the current directory
// afresh. Paths are absolute (but for the second element of env_file_chain), in normal form
// (see normalise) and never resolved through symbolic links. Only bootstrap_persist_dir writes
// to the disk.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kesto::paths {

inline constexpr const char* HOME_ENV = "KESTO_HOME";
inline constexpr const char* PERSIST_ENV = "KESTO_PERSIST_DIR";
inline constexpr const char* STAGING_ENV = "KESTO_STAGING_DIR";
inline constexpr const char* ENV_FILENAME = ".env";

// The user's home directory (HOME, else the account database). Throws RuntimeError when
// neither gives one.
std::filesystem::path user_home();

// The normal form in which locations are kept and compared, so that every spelling of a
// folder ("./h", "/a/./b/", "a//b", "a/x/../b") gives one path: "." components and repeated or
// trailing separators are dropped, and a ".." goes with the component before it unless that
// component is a symbolic link (where "link/.." names the parent of the link's target, which
// only resolving the link would tell; it is kept as written). Links are never resolved; the
// file system is consulted only to tell whether a component before a ".." is a link. Leading
// ".." of a relative path stay, "/.." is "/", "." and "./" give ".", the empty path stays empty.
std::filesystem::path normalise(const std::filesystem::path& path);

// The text with a leading "~" (user_home()) or "~user" (that account's home folder) put in
// place of that word, the home's trailing separators dropped ("~/a" gives "<home>/a", "~" the
// home itself); any other text unchanged. None when "~user" names no known account. Throws
// RuntimeError when "~" is asked for and user_home() finds no home. Thread safe.
std::optional<std::string> expand_user(const std::string& text);

// `path` made absolute against the current directory, with every link of its existing part
// resolved (the missing rest kept as written, its "." and ".." folded), in normal form (see
// normalise, so no trailing separator). Sets `error` and returns an empty path when the current
// directory or a component cannot be read.
std::filesystem::path resolve_links(const std::filesystem::path& path, std::error_code& error);

// resolve_links, but where links cannot be resolved the absolute path (or, when even the current
// directory cannot be read, the path as given) in normal form. Never throws a file-system error.
std::filesystem::path resolve_links_or_normal(const std::filesystem::path& path);

// Why a folder is too broad to read as a corpus or a code tree, or none: it resolves (through its
// links) to the root of the file system, to a home folder (the user's, /root, /home or one right
// below /home), to Kesto's home or to the store, or lies inside the store. Reads the environment
// for Kesto's locations; a location that cannot be told is left out.
std::optional<std::string> broad_folder_reason(const std::filesystem::path& folder);

// Whether `inner` is `outer` or lies below it, compared component by component as written (no
// link is resolved, so both should be canonical when links matter).
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A location text as the layout reads it: trimmed; blank gives no value; a leading "~" or
// "~user" expanded; a relative path joined onto the current directory of this moment; the
// result in normal form (see normalise). Every home, store and staging location comes from here.
// Throws RuntimeError when "~" cannot be expanded.
std::optional<std::filesystem::path> resolve_location(const std::string& text);

// resolve_location of the variable's value in the process environment (unset counts as blank).
std::optional<std::filesystem::path> from_env(const char* name);

std::filesystem::path kesto_home();
// <home>/data; KESTO_PERSIST_DIR plays no part.
std::filesystem::path default_persist_dir();

// The store directory named by the process environment and the env files `env_files` (in
// increasing priority), by the one rule of every reader of the store location, the settings
// record's persist_dir field included: the first non-blank value of KESTO_PERSIST_DIR in the
// process environment (its name matched as env_text_any_case does), else in the env files
// (the last file first; in each file the line of the key by env_file::is_line_of_key), else
// default_persist_dir(); the value resolved by resolve_location, but for a relative value of an
// env file named with a folder (such as <home>/.env), which is joined onto that folder. A blank
// value counts as none at every source, so the next source is asked. Errors of reading an env
// file and of resolve_location reach the caller.
std::filesystem::path persist_dir_from(const std::vector<std::filesystem::path>& env_files);

// persist_dir_from, with where the location came from.
struct StoreLocation {
  std::filesystem::path dir;
  std::optional<std::filesystem::path> env_file = std::nullopt;  // the env file that named it
  bool from_environment = false;                                 // the process environment named it
};
StoreLocation store_location_from(const std::vector<std::filesystem::path>& env_files);

// The store directory that <home>/.env records, when it is the effective one (neither the
// process environment nor ./.env names another) and lies outside the home (links resolved):
// a copy of the home then still writes to that store. None otherwise.
std::optional<std::filesystem::path> recorded_store_outside_home();

// The effective store directory: persist_dir_from the env-file chain (env_file_chain).
std::filesystem::path persist_dir();

// The staging root: resolve_location of `staging` when given (a command line's flag, in place
// of KESTO_STAGING_DIR), else of KESTO_STAGING_DIR, else <home>/staging (also when the text is
// blank).
std::filesystem::path staging_root(const std::optional<std::string>& staging = std::nullopt);
// <staging root>/<project>/<axis>; creates nothing.
std::filesystem::path staging_axis_dir(const std::string& project, const std::string& axis,
                                       const std::optional<std::string>& staging = std::nullopt);

// (<home>/.env, .env) in increasing priority; the second stays relative.
std::pair<std::filesystem::path, std::filesystem::path> env_file_chain();

// Records the store location on first start: when no line of KESTO_PERSIST_DIR stands in
// <home>/.env, appends "KESTO_PERSIST_DIR=data", the default store relative to the home
// (creating the home directory and the file as needed), and logs "Bootstrapped ...". Returns
// persist_dir(). Errors of the file system reach the caller.
std::filesystem::path bootstrap_persist_dir();

}  // namespace kesto::paths
