// nimbo-engine-server: for now only reads its command line. A usage error
// prints the parser's message on standard error and exits with status 2;
// --help and --version print on standard output and exit with status 0.
#include <cstdio>

#include <fmt/format.h>

#include "server/src/cli/cli.h"

int main(int argc, char** argv) {
  using namespace nimbra::server::cli;
  auto cli = parse_command_line(argc, argv);
  if (!cli) {
    std::fputs(cli.error().text.c_str(), cli.error().to_stdout ? stdout : stderr);
    return cli.error().code;
  }
  fmt::print("{} {}: addr={} http_addr={} pool_size={} log_level={}\n", kCommandName, kVersion,
             cli->addr.to_string(), cli->http_addr.to_string(), cli->pool_size, cli->log_level);
  return 0;
}
