// The executable's exit statuses and output streams for help, version and
// usage errors.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// What one run left behind. A status of -1 means that the command did not exit normally.
struct ProcessRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The command goes through the shell with args unquoted, so the shell splits them: "--log-level a
// --log-level b" arrives as four arguments.
ProcessRun run(const std::string& args) {
  // mkdtemp writes the unique name into this buffer, so it must be a writable array.
  char dir_template[] = "/tmp/nimbra-cli-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string cmd =
      std::string(NIMBRA_SERVER_EXE) + " " + args + " >" + dir + "/out 2>" + dir + "/err </dev/null";
  const int rc = std::system(cmd.c_str());
  // Both files are read here, before the directory holding them is removed.
  ProcessRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(dir + "/out"), slurp(dir + "/err")};
  std::system(("rm -rf " + dir).c_str());
  return r;
}

TEST(ServerProcess, ExitStatusesAndStreams) {
  const ProcessRun help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("NimboEngine gRPC server with CUDA IPC registry"), std::string::npos);
  EXPECT_EQ(help.err, "");

  const ProcessRun version = run("-V");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "nimbo-engine-server 0.22.8\n");

  // Each entry must exit with 2 and write to the error stream alone.
  for (const char* bad : {"--bogus", "--addr", "--pool-size=-1gb", "--use-hugepages=true",
                          "--log-level a --log-level b", "extra"}) {
    SCOPED_TRACE(bad);
    const ProcessRun r = run(bad);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // A match at position 0 means that the text starts with the prefix.
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  }
}

}  // namespace
