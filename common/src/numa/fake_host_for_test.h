// Test helper: a temporary directory laid out as a host's sysfs (NUMA nodes
// and their cpulist files) plus executable scripts standing in for tools such
// as nvidia-smi. Removed with everything in it when destroyed.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace nimbra::common::numa::testing {

class FakeHost {
 public:
  FakeHost() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-host-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~FakeHost() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path node_dir() const { return root_ / "devices/system/node"; }

  // <root>/devices/system/node, with no node in it.
  void add_node_root() const { std::filesystem::create_directories(node_dir()); }

  // A directory `name` under the node root, with a cpulist file holding
  // `cpulist` unless that is absent.
  void add_node(const std::string& name, std::optional<std::string> cpulist) const {
    std::filesystem::create_directories(node_dir() / name);
    if (cpulist) std::ofstream(node_dir() / name / "cpulist") << *cpulist;
  }

  // An executable /bin/sh script named `name` in the host directory.
  std::filesystem::path add_script(const std::string& name, const std::string& body) const {
    const std::filesystem::path path = root_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace nimbra::common::numa::testing
