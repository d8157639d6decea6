#pragma once

// Stand-ins for the two children of a sync: an exporter script (run by python3) and an ingest
// program (a shell script). Each records its arguments and the variables the sync sets, writes
// one line to each output stream and exits with a chosen code, all steered by variables of the
// test process that the children inherit.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kesto/core/json.hpp"
#include "support/test_support.hpp"

namespace kesto::testing {

// An ingest stand-in at `path`: appends its arguments (one per line) to $STUB_RECORD.args, writes
// the store and graph variables to $STUB_RECORD.env, prints "stub out" and "stub err", sleeps
// $STUB_SLEEP seconds when set and exits with $STUB_EXIT (default 0).
inline std::filesystem::path write_ingest_stub(const std::filesystem::path& path) {
  write_file(path,
             "#!/bin/sh\n"
             ": > \"$STUB_RECORD.args\"\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$STUB_RECORD.args\"; done\n"
             "printf 'KESTO_PERSIST_DIR=%s\\nKESTO_GRAPH_ENABLED=%s\\n' \"$KESTO_PERSIST_DIR\" "
             "\"$KESTO_GRAPH_ENABLED\" > \"$STUB_RECORD.env\"\n"
             "echo 'stub out'\n"
             "echo 'stub err' >&2\n"
             "if [ -n \"$STUB_SLEEP\" ]; then sleep \"$STUB_SLEEP\"; fi\n"
             "exit \"${STUB_EXIT:-0}\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// An exporter stand-in (a Python script): writes the variables the sync hands an exporter, and
// under "lock" the content of the store's scheduler lock (null without one), as a JSON object to
// $STUB_EXPORT_RECORD, creates the DevOps mirror folder of $KESTO_PERSIST_DIR when
// $STUB_EXPORT_MIRROR is set, prints "exported" and exits with $STUB_EXPORT_EXIT (default 0).
inline std::filesystem::path write_exporter_stub(const std::filesystem::path& path) {
  write_file(path,
             "import json, os, sys\n"
             "names = ['KESTO_PROJECT', 'KESTO_PERSIST_DIR', 'KESTO_DEVOPS_ORG', 'KESTO_DEVOPS_PROJECT',\n"
             "         'KESTO_DEVOPS_EPIC_ID', 'AZURE_DEVOPS_PAT_ALPHA']\n"
             "record = {n: os.environ.get(n) for n in names}\n"
             "lock = os.path.join(os.environ['KESTO_PERSIST_DIR'], '.sched.lock')\n"
             "record['lock'] = open(lock).read() if os.path.exists(lock) else None\n"
             "with open(os.environ['STUB_EXPORT_RECORD'], 'w') as f:\n"
             "    json.dump(record, f)\n"
             "if os.environ.get('STUB_EXPORT_MIRROR'):\n"
             "    os.makedirs(os.path.join(os.environ['KESTO_PERSIST_DIR'], 'devops_mirror', 'devops'),\n"
             "                exist_ok=True)\n"
             "print('exported')\n"
             "sys.exit(int(os.environ.get('STUB_EXPORT_EXIT', '0')))\n");
  return path;
}

// The lines of a stub's argument record.
inline std::vector<std::string> recorded_args(const std::filesystem::path& record) {
  std::vector<std::string> lines;
  std::string text = read_file(record.string() + ".args");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace kesto::testing
