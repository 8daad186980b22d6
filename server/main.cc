// nimbo-engine-server: the KV-cache offload server.
//
// Exit statuses: 0 after an orderly shutdown (Ctrl+C or the Shutdown
// method), and for --help and --version; 1 when start-up or serving fails,
// after one line "Error: ..." on standard error (an exception that escapes,
// such as a failed allocation, included); 2 for a usage error, with
// the parser's message on standard error. SIGPIPE is ignored for the whole
// life of the process: writes to closed sockets fail with an error instead.
//
// Memory: jemalloc (linked in release builds) returns freed pages to the
// system from a background thread, set here rather than left to the user's
// environment; MALLOC_CONF still overrides it.
#include <csignal>
#include <cstdio>
#include <exception>
#include <expected>
#include <new>

#include <fmt/format.h>

#include "server/src/cli/cli.h"
#include "server/src/lib/run.h"

// jemalloc reads this at its start, before MALLOC_CONF (which wins). Without
// background purging, an arena keeps the pages freed in it until it is used
// again: a burst of large requests on gRPC's threads would stay resident for
// good. A build without jemalloc (the sanitizers') ignores the symbol.
extern "C" {
[[gnu::used]] const char* malloc_conf = "background_thread:true";
}

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto cli = nimbra::server::cli::parse_command_line(argc, argv);
  if (!cli) {
    std::fputs(cli.error().text.c_str(), cli.error().to_stdout ? stdout : stderr);
    return cli.error().code;
  }
  std::expected<void, nimbra::server::RunError> ran;
  try {
    ran = nimbra::server::run(*cli);
  } catch (const std::bad_alloc&) {
    ran = std::unexpected(nimbra::server::RunError::message("cannot allocate memory"));
  } catch (const std::exception& error) {
    ran = std::unexpected(nimbra::server::RunError::message(fmt::format("unexpected failure: {}", error.what())));
  }
  if (!ran) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", ran.error().rendering());
    return 1;
  }
  return 0;
}
