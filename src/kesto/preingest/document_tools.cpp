#include "kesto/preingest/document_tools.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"
#include "kesto/core/text.hpp"
#include "kesto/preingest/convert.hpp"

namespace kesto::preingest::document_tools {

namespace stdfs = std::filesystem;

namespace {

// A folder of our own under the system's temporary directory, removed with its content; a
// folder that cannot be made fails the conversion of the file at hand.
class PrivateFolder : public fs::TempFolder {
 public:
  PrivateFolder() try : fs
    ::TempFolder("kesto-convert") {}
  catch (const OSError& e) {
    throw ConverterError(e.what());
  }
};

struct Tool {
  const char* program;
  const char* package;
  // Packages it cannot start without that its own package only recommends, so that an install
  // without recommended packages leaves them out; empty when there are none.
  const char* also_needs = "";
};

constexpr Tool PANDOC{"pandoc", "pandoc"};
constexpr Tool PDFTOTEXT{"pdftotext", "poppler-utils"};
constexpr Tool SOFFICE_CALC{"soffice", "libreoffice-calc-nogui"};
constexpr Tool SOFFICE_IMPRESS{"soffice", "libreoffice-impress-nogui"};
constexpr Tool SOFFICE_DRAW{"soffice", "libreoffice-draw-nogui"};
constexpr Tool EXIFTOOL{"exiftool", "libimage-exiftool-perl"};
constexpr Tool MSGCONVERT{"msgconvert", "libemail-outlook-message-perl", "libemail-address-perl"};

// "apt-get install <the tool's packages>".
std::string install_line(const Tool& tool) {
  std::string line = std::string("apt-get install ") + tool.package;
  if (*tool.also_needs) line += std::string(" ") + tool.also_needs;
  return line;
}

// Runs one tool on a document of extension `ext` within the limits of this moment. A tool that
// cannot start is reported as missing, with the packages that make it start.
std::string run_within_limits(const Tool& tool, const std::string& ext, const std::vector<std::string>& argv,
                              const stdfs::path& home) {
  const ConversionLimits limits = conversion_limits();
  process::ResourceLimits resources;
  resources.address_space_bytes = limits.tool_memory_bytes;
  resources.cpu_time = limits.tool_seconds;
  try {
    return document_tools::run_tool(argv, home, limits.tool_seconds, resources);
  } catch (const ToolCannotStart& e) {
    throw ImportError(
        "The '" + std::string(tool.program) + "' program is required to convert '" + ext +
        "' files, and it cannot start (" + e.what() +
        ").\nInstall it with scripts/install-deps.sh, or from its Debian packages: " + install_line(tool));
  }
}

// The installed program, or ImportError naming it and how to install it.
std::string require(const Tool& tool, const std::string& ext) {
  if (auto found = process::which(tool.program)) return found->string();
  throw ImportError(
      "The '" + std::string(tool.program) + "' program is required to convert '" + ext +
      "' files.\nInstall it with scripts/install-deps.sh, or from its Debian package: " + install_line(tool));
}

std::string lower_ext(const stdfs::path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return text::ascii_lower(name.substr(dot));
}

std::string original_ext(const stdfs::path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

// The document copied into the private folder under a fixed name, so that no name from outside
// reaches a tool's command line (a leading "-" would read as an option).
stdfs::path stage_input(const stdfs::path& src, const PrivateFolder& tmp, const std::string& ext) {
  stdfs::path in = tmp.path() / ("input" + ext);
  std::error_code ec;
  stdfs::copy_file(src, in, stdfs::copy_options::overwrite_existing, ec);
  if (ec) throw ConverterError("cannot read " + src.filename().string() + ": " + ec.message());
  return in;
}

std::string read_output(const stdfs::path& path, const char* program) {
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) throw ConverterError(std::string("'") + program + "' produced no output");
  return fs::read_bytes(path);
}

std::string pdf_text(const stdfs::path& pdf, const PrivateFolder& tmp, const std::string& ext) {
  std::string prog = require(PDFTOTEXT, ext);
  stdfs::path out = tmp.path() / "text.txt";
  run_within_limits(PDFTOTEXT, ext, {prog, "-layout", "-enc", "UTF-8", "-q", pdf.string(), out.string()}, tmp.path());
  return decode_text(read_output(out, "pdftotext"));
}

std::string file_url(const stdfs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

// LibreOffice in a profile of its own that refuses every macro, so a document cannot run code.
std::vector<std::string> soffice_command(const std::string& prog, const PrivateFolder& tmp) {
  stdfs::path user = tmp.path() / "profile" / "user";
  stdfs::create_directories(user);
  std::ofstream xcu(user / "registrymodifications.xcu", std::ios::binary);
  xcu << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop oor:name=\"MacroSecurityLevel\" "
         "oor:op=\"fuse\"><value>3</value></prop></item>\n"
         "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop "
         "oor:name=\"DisableMacrosExecution\" oor:op=\"fuse\"><value>true</value></prop></item>\n"
         "</oor:items>\n";
  xcu.close();
  return {prog,          "-env:UserInstallation=" + file_url(tmp.path() / "profile"),
          "--headless",  "--invisible",
          "--norestore", "--nolockcheck",
          "--nodefault", "--nologo"};
}

std::string escape_cell(std::string cell) {
  std::string out;
  cell = text::normalize_newlines(cell);
  for (char c : cell) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return text::strip(out);
}

std::vector<std::vector<std::string>> parse_csv(std::string_view csv) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  bool any = false;
  for (std::size_t i = 0; i < csv.size(); ++i) {
    char c = csv[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < csv.size() && csv[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cell += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') ++i;
      row.push_back(std::move(cell));
      cell.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      cell += c;
      any = true;
    }
  }
  if (any || !cell.empty() || !row.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  // Blank records carry nothing.
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [](const std::vector<std::string>& r) {
                              return std::all_of(r.begin(), r.end(),
                                                 [](const std::string& c) { return text::is_blank(c); });
                            }),
             rows.end());
  return rows;
}

std::string spreadsheet(const stdfs::path& src, const std::string& ext) {
  std::string prog = require(SOFFICE_CALC, ext);
  PrivateFolder tmp;
  stdfs::path in = stage_input(src, tmp, text::ascii_lower(ext));
  stdfs::path outdir = tmp.path() / "sheets";
  stdfs::create_directories(outdir);
  auto cmd = soffice_command(prog, tmp);
  // Separator ",", quote '"', UTF-8, from row 1, ..., the last token -1: every sheet to a file
  // of its own named <input>-<sheet>.csv.
  cmd.insert(cmd.end(),
             {"--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1",
              "--outdir", outdir.string(), in.string()});
  std::string out = run_within_limits(SOFFICE_CALC, ext, cmd, tmp.path());
  // LibreOffice announces the sheets in workbook order: "Writing sheet <name> -> <file>".
  std::vector<std::pair<std::string, stdfs::path>> sheets;
  const std::string marker = " -> " + outdir.string() + "/";
  for (const auto& line : text::splitlines(out)) {
    const std::string prefix = "Writing sheet ";
    std::size_t arrow = line.rfind(marker);
    if (line.rfind(prefix, 0) != 0 || arrow == std::string::npos) continue;
    sheets.emplace_back(line.substr(prefix.size(), arrow - prefix.size()), outdir / line.substr(arrow + marker.size()));
  }
  if (sheets.empty()) {
    // A workbook of one sheet is written as <input>.csv without an announcement.
    std::vector<stdfs::path> files;
    for (const auto& e : stdfs::directory_iterator(outdir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::string stem = f.stem().string();
      std::string name = stem.rfind("input-", 0) == 0 ? stem.substr(6) : "Sheet1";
      sheets.emplace_back(name, f);
    }
  }
  if (sheets.empty()) throw ConverterError("'soffice' produced no output");
  std::string md;
  for (const auto& [name, file] : sheets) {
    if (!md.empty()) md += "\n";
    md += "## " + name + "\n\n";
    std::error_code ec;
    if (stdfs::is_regular_file(file, ec)) md += csv_to_table(decode_text(fs::read_bytes(file)));
  }
  return md;
}

std::string slides(const stdfs::path& src, const std::string& ext, const Tool& office) {
  std::string prog = require(office, ext);
  require(PDFTOTEXT, ext);
  PrivateFolder tmp;
  stdfs::path in = stage_input(src, tmp, text::ascii_lower(ext));
  stdfs::path outdir = tmp.path() / "pdf";
  stdfs::create_directories(outdir);
  auto cmd = soffice_command(prog, tmp);
  cmd.insert(cmd.end(), {"--convert-to", "pdf", "--outdir", outdir.string(), in.string()});
  run_within_limits(office, ext, cmd, tmp.path());
  stdfs::path pdf = outdir / "input.pdf";
  read_output(pdf, "soffice");
  return pdf_text(pdf, tmp, ext);
}

std::string with_pandoc(const stdfs::path& src, const std::string& ext, const char* from) {
  std::string prog = require(PANDOC, ext);
  PrivateFolder tmp;
  stdfs::path in = stage_input(src, tmp, text::ascii_lower(ext));
  stdfs::path out = tmp.path() / "output.md";
  // No --extract-media: images stay references, and nothing is written outside the folder. No raw
  // HTML, so an image keeps the Markdown form whose missing alt text the scoring sees.
  run_within_limits(
      PANDOC, ext,
      {prog, "--from", from, "--to", "gfm-raw_html", "--wrap=none", "--sandbox", "--output", out.string(), in.string()},
      tmp.path());
  return decode_text(read_output(out, "pandoc"));
}

std::string image_metadata(const stdfs::path& src, const std::string& ext) {
  std::string prog = require(EXIFTOOL, ext);
  PrivateFolder tmp;
  stdfs::path in = stage_input(src, tmp, text::ascii_lower(ext));
  std::string out = run_within_limits(
      EXIFTOOL, ext, {prog, "-json", "-x", "System:all", "-x", "ExifTool:all", in.string()}, tmp.path());
  Value doc = json::parse(out);
  std::string md = "# " + src.filename().string() + "\n\nImage metadata:\n\n| Tag | Value |\n| --- | --- |\n";
  if (doc.is_array() && doc.size() > 0 && doc[0].is_object()) {
    const Value& tags = doc[0];
    for (auto it = tags.begin(); it != tags.end(); ++it) {
      // The path of our private copy says nothing about the image.
      if (it.key() == "SourceFile") continue;
      const Value& v = it.value();
      std::string shown = v.is_string() ? v.get<std::string>() : json::dump(v, json::message_style());
      md += "| " + escape_cell(it.key()) + " | " + escape_cell(shown) + " |\n";
    }
  }
  return md;
}

std::string fenced(const std::string& lang, std::string body) {
  if (!body.empty() && body.back() != '\n') body += '\n';
  return "```" + lang + "\n" + body + "```\n";
}

std::string data_file(const stdfs::path& src, const std::string& lext) {
  std::string raw = decode_text(fs::read_bytes(src));
  if (lext == ".csv") return csv_to_table(raw);
  if (text::is_blank(raw)) return "";
  if (lext == ".json") {
    Value doc;
    try {
      doc = json::parse(raw, MAX_JSON_DEPTH);
    } catch (const ValueError& e) {
      throw ConverterError(std::string("not valid JSON: ") + e.what());
    }
    json::Style style = json::message_style();
    style.indent = 2;
    return fenced("json", json::dump(doc, style));
  }
  if (lext == ".jsonl") return fenced("json", raw);
  return fenced("xml", raw);
}

// msgconvert writes the text body of a Unicode message encoded twice: its UTF-8 read as
// Latin-1 and encoded again ("für" comes out as "fÃ¼r"). A line that reads so is given back
// its own text: every character at most U+00FF, some above U+007F, and their bytes valid UTF-8.
std::string undo_double_utf8(const std::string& mail) {
  std::string out;
  out.reserve(mail.size());
  std::size_t start = 0;
  while (start < mail.size()) {
    std::size_t end = mail.find('\n', start);
    if (end == std::string::npos) end = mail.size();
    const std::string_view line(mail.data() + start, end - start);
    std::string bytes;
    bool latin1 = text::is_valid_utf8(line);
    bool wide = false;
    for (std::size_t at = 0; latin1 && at < line.size();) {
      char32_t c = 0;
      at += text::code_point_at(line, at, c);
      if (c > 0xFF) latin1 = false;
      wide = wide || c > 0x7F;
      bytes.push_back(static_cast<char>(static_cast<unsigned char>(c)));
    }
    out += latin1 && wide && text::is_valid_utf8(bytes) ? bytes : std::string(line);
    if (end < mail.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

std::string mail_file(const stdfs::path& src, const std::string& ext) {
  if (text::ascii_lower(ext) == ".eml") return mail_to_markdown(fs::read_bytes(src));
  std::string prog = require(MSGCONVERT, ext);
  PrivateFolder tmp;
  stdfs::path in = stage_input(src, tmp, ".msg");
  stdfs::path out = tmp.path() / "message.eml";
  run_within_limits(MSGCONVERT, ext, {prog, "--outfile", out.string(), in.string()}, tmp.path());
  return mail_to_markdown(undo_double_utf8(read_output(out, "msgconvert")));
}

std::string archive_file(const stdfs::path& src, int depth);
std::string latin1_to_utf8(std::string_view bytes);

std::string convert_any(const stdfs::path& src, int depth) {
  const std::string ext = original_ext(src);
  const std::string lext = text::ascii_lower(ext);
  if (lext == ".docx") return with_pandoc(src, ext, "docx");
  if (lext == ".html" || lext == ".htm") return with_pandoc(src, ext, "html");
  if (lext == ".pdf") {
    PrivateFolder tmp;
    require(PDFTOTEXT, ext);
    return pdf_text(stage_input(src, tmp, ".pdf"), tmp, ext);
  }
  if (lext == ".xlsx" || lext == ".xls") return spreadsheet(src, ext);
  if (lext == ".pptx" || lext == ".ppt") return slides(src, ext, SOFFICE_IMPRESS);
  if (lext == ".vsd" || lext == ".vsdx") return slides(src, ext, SOFFICE_DRAW);
  if (lext == ".csv" || lext == ".json" || lext == ".jsonl" || lext == ".xml") return data_file(src, lext);
  if (lext == ".zip") return archive_file(src, depth);
  if (lext == ".eml" || lext == ".msg") return mail_file(src, ext);
  static const std::set<std::string> images{".bmp", ".gif", ".jpeg", ".jpg", ".png", ".tif", ".tiff", ".webp"};
  if (images.count(lext)) return image_metadata(src, ext);
  throw ConverterError("no document tool for '" + ext + "' files");
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_file(const stdfs::path& src, int depth) {
  std::unique_ptr<archive, ArchiveCloser> ar(archive_read_new());
  archive_read_support_format_zip(ar.get());
  archive_read_support_filter_all(ar.get());
  if (archive_read_open_filename(ar.get(), src.c_str(), 65536) != ARCHIVE_OK) {
    throw ConverterError(std::string("cannot open archive: ") + archive_error_string(ar.get()));
  }
  PrivateFolder tmp;
  std::string md = "# " + src.filename().string() + "\n";
  std::uintmax_t total = 0;
  std::size_t members = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(ar.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) throw ConverterError(std::string("damaged archive: ") + archive_error_string(ar.get()));
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* raw_name = archive_entry_pathname_utf8(entry);
    if (raw_name == nullptr) raw_name = archive_entry_pathname(entry);
    std::string name = sanitise_member_name(raw_name ? raw_name : "");
    // Names from old archivers come in a legacy code page; the staged Markdown must be UTF-8.
    if (!text::is_valid_utf8(name)) name = latin1_to_utf8(name);
    if (name.empty()) continue;
    if (++members > ZIP_MAX_MEMBERS) {
      md += "\n(further members not read: more than " + std::to_string(ZIP_MAX_MEMBERS) + " members)\n";
      break;
    }
    md += "\n## " + name + "\n\n";
    // Members are read into memory within the caps; only those a tool must see are written,
    // under a numbered name inside the private folder.
    std::string data;
    bool capped = false;
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(ar.get(), buf, sizeof buf)) > 0) {
      total += static_cast<std::uintmax_t>(n);
      if (data.size() + static_cast<std::size_t>(n) > ZIP_MEMBER_MAX_BYTES || total > ZIP_TOTAL_MAX_BYTES) {
        capped = true;
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    if (n < 0) throw ConverterError(std::string("damaged archive: ") + archive_error_string(ar.get()));
    if (capped) {
      md += "(not converted: larger than the size cap)\n";
      if (total > ZIP_TOTAL_MAX_BYTES) {
        md += "\n(further members not read: the archive expands beyond the size cap)\n";
        break;
      }
      continue;
    }
    const std::string leaf = stdfs::path(name).filename().string();
    const std::string lext = lower_ext(leaf);
    try {
      if (passthrough_exts().count(lext)) {
        md += decode_text(data);
      } else if (lext == ".zip") {
        md += "(nested archive not expanded)";
      } else if (document_exts().count(lext) || visio_exts().count(lext)) {
        stdfs::path member = tmp.path() / ("member-" + std::to_string(members) + lext);
        {
          std::ofstream f(member, std::ios::binary);
          f.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        md += convert_any(member, depth + 1);
        stdfs::remove(member);
      } else {
        md += "(not converted: unsupported type)";
      }
    } catch (const ImportError& e) {
      std::string first = e.what();
      md += "(not converted: " + first.substr(0, first.find('\n')) + ")";
    } catch (const ConverterError& e) {
      md += std::string("(not converted: ") + e.what() + ")";
    }
    if (!md.empty() && md.back() != '\n') md += '\n';
  }
  return md;
}

// ---- mail -------------------------------------------------------------------------------

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) text::append_utf8(out, c);
  return out;
}

std::string charset_text(std::string_view bytes, std::string charset) {
  charset = text::ascii_lower(charset);
  if ((charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii") &&
      text::is_valid_utf8(bytes)) {
    return std::string(bytes);
  }
  if (text::is_valid_utf8(bytes) && charset != "iso-8859-1" && charset != "latin1" && charset != "windows-1252") {
    return std::string(bytes);
  }
  return latin1_to_utf8(bytes);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string quoted_printable(std::string_view s, bool header) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (header && c == '_') {
      out += ' ';
    } else if (c == '=' && i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\r')) {
      ++i;
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '=' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string base64(std::string_view s) {
  std::string clean;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') clean += c;
  }
  std::string out;
  int val = 0;
  int bits = -8;
  for (char c : clean) {
    if (c == '=') break;
    int d = std::isupper(static_cast<unsigned char>(c))   ? c - 'A'
            : std::islower(static_cast<unsigned char>(c)) ? c - 'a' + 26
            : std::isdigit(static_cast<unsigned char>(c)) ? c - '0' + 52
            : c == '+'                                    ? 62
                                                          : 63;
    val = (val << 6) | d;
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// RFC 2047 encoded words ("=?charset?B|Q?text?=") decoded; blanks between two words dropped.
std::string decode_header(const std::string& value) {
  std::string out;
  std::size_t i = 0;
  bool last_was_word = false;
  std::string pending_space;
  while (i < value.size()) {
    std::size_t start = value.find("=?", i);
    if (start == std::string::npos) {
      out += pending_space + value.substr(i);
      break;
    }
    std::size_t q1 = value.find('?', start + 2);
    std::size_t q2 = q1 == std::string::npos ? q1 : value.find('?', q1 + 1);
    std::size_t end = q2 == std::string::npos ? q2 : value.find("?=", q2 + 1);
    if (end == std::string::npos) {
      out += pending_space + value.substr(i);
      break;
    }
    std::string between = value.substr(i, start - i);
    if (!(last_was_word && text::is_blank(between))) out += between;
    std::string charset = value.substr(start + 2, q1 - start - 2);
    char enc = static_cast<char>(std::toupper(static_cast<unsigned char>(value[q1 + 1])));
    std::string payload = value.substr(q2 + 1, end - q2 - 1);
    std::string bytes = enc == 'B' ? base64(payload) : quoted_printable(payload, true);
    out += charset_text(bytes, charset);
    last_was_word = true;
    i = end + 2;
  }
  return out;
}

struct MimePart {
  std::map<std::string, std::string> headers;  // lower-cased names, unfolded values
  std::string body;
};

MimePart split_part(std::string_view raw) {
  MimePart part;
  std::string text = text::normalize_newlines(raw);
  std::size_t end = text.find("\n\n");
  std::string head = end == std::string::npos ? text : text.substr(0, end);
  part.body = end == std::string::npos ? "" : text.substr(end + 2);
  std::string name;
  for (const auto& line : text::splitlines(head)) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (!name.empty()) part.headers[name] += " " + text::strip(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    name = text::ascii_lower(text::strip(line.substr(0, colon)));
    part.headers[name] = text::strip(line.substr(colon + 1));
  }
  return part;
}

std::string header_param(const std::string& value, const std::string& param) {
  std::string lower = text::ascii_lower(value);
  std::size_t pos = 0;
  while ((pos = lower.find(param + "=", pos)) != std::string::npos) {
    if (pos == 0 || lower[pos - 1] == ';' || lower[pos - 1] == ' ' || lower[pos - 1] == '\t') {
      std::string rest = value.substr(pos + param.size() + 1);
      if (!rest.empty() && rest[0] == '"') {
        std::size_t close = rest.find('"', 1);
        return rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      }
      return text::strip(rest.substr(0, rest.find(';')));
    }
    pos += param.size();
  }
  return "";
}

std::string strip_tags(const std::string& html) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
      out += ' ';
    } else if (!in_tag) {
      out += c;
    }
  }
  return out;
}

struct MailContent {
  std::vector<std::string> plain;
  std::vector<std::string> html;
  std::vector<std::string> attachments;
};

void walk_part(const MimePart& part, MailContent& mail, int depth) {
  auto get = [&](const char* name) {
    auto it = part.headers.find(name);
    return it == part.headers.end() ? std::string() : it->second;
  };
  std::string type = get("content-type");
  std::string mime = text::ascii_lower(text::strip(type.substr(0, type.find(';'))));
  if (mime.empty()) mime = "text/plain";
  if (mime.rfind("multipart/", 0) == 0 && depth < MAX_MAIL_DEPTH) {
    std::string boundary = header_param(type, "boundary");
    if (boundary.empty()) return;
    const std::string delim = "--" + boundary;
    std::size_t pos = part.body.find(delim);
    while (pos != std::string::npos) {
      std::size_t start = part.body.find('\n', pos);
      if (start == std::string::npos || part.body.compare(pos + delim.size(), 2, "--") == 0) break;
      std::size_t next = part.body.find("\n" + delim, start);
      std::string chunk = part.body.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1);
      walk_part(split_part(chunk), mail, depth + 1);
      pos = next == std::string::npos ? next : next + 1;
    }
    return;
  }
  std::string disposition = get("content-disposition");
  std::string filename = header_param(disposition, "filename");
  if (filename.empty()) filename = header_param(type, "name");
  bool attachment = text::ascii_lower(disposition).rfind("attachment", 0) == 0 || !filename.empty();
  if (attachment) {
    mail.attachments.push_back((filename.empty() ? std::string("(unnamed)") : decode_header(filename)) + " (" + mime +
                               ")");
    return;
  }
  std::string encoding = text::ascii_lower(get("content-transfer-encoding"));
  std::string bytes = encoding == "base64"             ? base64(part.body)
                      : encoding == "quoted-printable" ? quoted_printable(part.body, false)
                                                       : part.body;
  std::string body = text::normalize_newlines(charset_text(bytes, header_param(type, "charset")));
  if (mime == "text/plain") {
    mail.plain.push_back(body);
  } else if (mime == "text/html") {
    mail.html.push_back(strip_tags(body));
  } else if (mime == "message/rfc822" && depth < MAX_MAIL_DEPTH) {
    walk_part(split_part(body), mail, depth + 1);
  }
}

}  // namespace

std::string decode_text(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return text::normalize_newlines(bytes);
  }
  return text::normalize_newlines(latin1_to_utf8(bytes));
}

ConversionLimits conversion_limits() {
  const ConversionLimits defaults;
  ConversionLimits limits;
  limits.max_file_bytes =
      static_cast<std::uintmax_t>(env_int(MAX_BYTES_ENV, static_cast<std::int64_t>(defaults.max_file_bytes)));
  const std::int64_t memory_mb = env_int(TOOL_MEMORY_ENV, static_cast<std::int64_t>(defaults.tool_memory_bytes >> 20));
  limits.tool_memory_bytes = static_cast<std::uint64_t>(std::min<std::int64_t>(memory_mb, 1 << 30)) << 20;
  limits.tool_seconds = std::chrono::seconds(env_int(TOOL_SECONDS_ENV, defaults.tool_seconds.count()));
  if (limits.max_file_bytes < 1) limits.max_file_bytes = defaults.max_file_bytes;
  if (memory_mb < 1) limits.tool_memory_bytes = defaults.tool_memory_bytes;
  if (limits.tool_seconds.count() < 1) limits.tool_seconds = defaults.tool_seconds;
  return limits;
}

std::string run_tool(const std::vector<std::string>& argv, const stdfs::path& home, std::chrono::milliseconds timeout,
                     const process::ResourceLimits& limits) {
  process::RunOptions options;
  options.limits = limits;
  process::Environment env = process::current_environment();
  env["HOME"] = home.string();
  env["TMPDIR"] = home.string();
  options.env = env;
  options.cwd = home;
  options.timeout = timeout;
  const std::string program = stdfs::path(argv.at(0)).filename().string();
  process::RunResult result;
  try {
    result = process::run(argv, options);
  } catch (const process::TimeoutExpired&) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout.count()) / 1000.0);
    throw ConverterError("'" + program + "' timed out after " + seconds + " s");
  } catch (const OSError& e) {
    throw ToolCannotStart("'" + program + "' could not be started: " + e.what());
  }
  if (result.exit_code < 0) {
    const int signal_number = -result.exit_code;
    // At the soft processor-time limit SIGXCPU, at the hard one a second later SIGKILL.
    if (limits.cpu_time && (signal_number == SIGXCPU || signal_number == SIGKILL)) {
      throw ConverterError("'" + program + "' used up its processor time limit of " +
                           std::to_string(limits.cpu_time->count()) + " s");
    }
    throw ConverterError("'" + program + "' was killed by signal " + process::signal_name(signal_number));
  }
  if (result.exit_code != 0) {
    std::string first;
    for (const auto& line : text::splitlines(result.err)) {
      if (!text::is_blank(line)) {
        first = text::strip(line);
        break;
      }
    }
    const std::string message = "'" + program + "' failed (exit " + std::to_string(result.exit_code) + ")" +
                                (first.empty() ? "" : ": " + first);
    const bool perl_module_missing = first.starts_with("Can't locate ") && first.find(" in @INC") != std::string::npos;
    if (result.exit_code == 126 || result.exit_code == 127 || perl_module_missing) throw ToolCannotStart(message);
    throw ConverterError(message);
  }
  return result.out;
}

std::string csv_to_table(std::string_view csv) {
  auto rows = parse_csv(csv);
  if (rows.empty()) return "";
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  std::string md;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    md += "|";
    for (std::size_t c = 0; c < width; ++c) md += " " + (c < rows[i].size() ? escape_cell(rows[i][c]) : "") + " |";
    md += "\n";
    if (i == 0) {
      md += "|";
      for (std::size_t c = 0; c < width; ++c) md += " --- |";
      md += "\n";
    }
  }
  return md;
}

std::string mail_to_markdown(std::string_view raw) {
  MimePart top = split_part(raw);
  MailContent mail;
  walk_part(top, mail, 0);
  auto get = [&](const char* name) {
    auto it = top.headers.find(name);
    return it == top.headers.end() ? std::string() : decode_header(it->second);
  };
  std::string subject = get("subject");
  std::string md = "# " + (subject.empty() ? std::string("(no subject)") : subject) + "\n\n";
  for (const auto& [label, name] : std::vector<std::pair<std::string, const char*>>{
           {"From", "from"}, {"To", "to"}, {"Cc", "cc"}, {"Date", "date"}}) {
    std::string v = get(name);
    if (!v.empty()) md += "- " + label + ": " + v + "\n";
  }
  const auto& bodies = mail.plain.empty() ? mail.html : mail.plain;
  for (const auto& b : bodies) {
    std::string s = text::strip(b);
    if (!s.empty()) md += "\n" + s + "\n";
  }
  if (!mail.attachments.empty()) {
    md += "\n## Attachments\n\n";
    for (const auto& a : mail.attachments) md += "- " + a + "\n";
  }
  return md;
}

std::string sanitise_member_name(std::string_view name) {
  std::string out;
  std::string part;
  auto flush = [&] {
    if (!part.empty() && part != "." && part != "..") out += (out.empty() ? "" : "/") + part;
    part.clear();
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      flush();
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      part += c;
    }
  }
  flush();
  return out;
}

std::string to_markdown(const stdfs::path& path) {
  const std::uintmax_t cap = conversion_limits().max_file_bytes;
  std::error_code ec;
  const std::uintmax_t size = stdfs::file_size(path, ec);
  if (!ec && size > cap) {
    throw ConverterError("file too large: " + std::to_string(size) + " bytes, the conversion cap is " +
                         std::to_string(cap) + " bytes (" + MAX_BYTES_ENV + ")");
  }
  return convert_any(path, 0);
}

}  // namespace kesto::preingest::document_tools
