// kesto-server: serves a project's memory to coding agents over MCP (stdio by default,
// Streamable HTTP with --http).

#include "kesto/core/program.hpp"
#include "kesto/server/startup.hpp"

int main(int argc, char** argv) {
  return kesto::run_program(kesto::server::program(), argc, argv);
}
