// A raw HTTP/2 client for tests: one POST with a chosen path, headers and
// body bytes, through curl with prior knowledge of HTTP/2, so tests can send
// what no gRPC client sends (bad frames, compression headers, cut bodies).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace nimbra::proto::testing {

struct RawResponse {
  int curl_exit = -1;
  int http_status = 0;
  std::multimap<std::string, std::string> headers;  // response headers and trailers, names lower-cased
  std::string body;
  std::string curl_error;  // curl's own message when it failed

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Paths and header texts must not contain single quotes.
inline RawResponse raw_post(int port, const std::string& path, const std::string& body,
                            const std::vector<std::string>& extra_headers = {}) {
  char dir_template[] = "/tmp/nimbra-raw-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string body_file = dir + "/body";
  const std::string out_file = dir + "/out";
  const std::string head_file = dir + "/head";
  const std::string err_file = dir + "/err";
  {
    std::ofstream out(body_file, std::ios::binary);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  std::string cmd = "curl -sS --http2-prior-knowledge -X POST -m 30 -H 'content-type: application/grpc' "
                    "-H 'te: trailers'";
  for (const auto& h : extra_headers) cmd += " -H '" + h + "'";
  cmd += " --data-binary @" + body_file + " -o " + out_file + " -D " + head_file +
         " 'http://127.0.0.1:" + std::to_string(port) + path + "' 2>" + err_file;
  RawResponse r;
  const int rc = std::system(cmd.c_str());
  r.curl_exit = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.body = read_file(out_file);
  r.curl_error = read_file(err_file);
  std::istringstream head(read_file(head_file));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      r.http_status = std::atoi(line.substr(line.find(' ') + 1).c_str());
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    r.headers.emplace(name, value);
  }
  std::remove(body_file.c_str());
  std::remove(out_file.c_str());
  std::remove(head_file.c_str());
  std::remove(err_file.c_str());
  rmdir(dir.c_str());
  return r;
}

// One gRPC length-prefixed frame.
inline std::string frame(const std::string& message, unsigned char flag = 0) {
  std::string out(1, static_cast<char>(flag));
  const auto n = static_cast<std::uint32_t>(message.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  return out + message;
}

}  // namespace nimbra::proto::testing
