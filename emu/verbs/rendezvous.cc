/*
 * Turns a process's record into text and back, and stores it as files that other processes on the
 * host read. A writer goes through record_text, a temporary file and a rename; a reader goes
 * through process_start, read_file and parse_record, and accepts the result only if pid and start
 * time match the running process. live_records applies that check to a whole directory and deletes
 * what dead processes left. The functions share no memory, only the directory, which must exist
 * before records or the QP counter can be written.
 */
#include "emu/verbs/rendezvous.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace nimbra::emu::rdma {
namespace {

// Loops until read returns 0 instead of sizing the buffer from the file length, because /proc
// files report a length of 0.
std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A write may accept only part of the data, so the rest is retried from where it stopped. On
// failure errno is still that of the write.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The words are views into line, so its buffer must outlive them. Runs of spaces yield no empty
// words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts only text that is a number to its last character and fits T: "12x", an empty word and an
// overflowing value all fail.
template <class T>
bool num(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool parse_gid(std::string_view text, Gid& out) {
  if (text.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    // Each byte must use up both digits. For "1g" from_chars succeeds after one digit, and the end
    // check is what rejects it.
    auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
    if (ec != std::errc() || end != text.data() + 2 * i + 2) return false;
  }
  return true;
}

std::string record_path(const std::string& dir, pid_t pid) {
  return fmt::format("{}/{}.rec", dir, pid);
}

}  // namespace

std::string gid_hex(const Gid& gid) {
  std::string out;
  // The padding to two digits keeps the length at 32, which parse_gid requires.
  for (std::uint8_t b : gid) out += fmt::format("{:02x}", b);
  return out;
}

// Fields are separated by single spaces, so a device name must be non-empty and free of spaces and
// newlines, or parse_record will count the words differently.
std::string record_text(const ProcessRecord& r) {
  std::string out = fmt::format("pid {} {} {}\n", r.pid, r.start, r.probe);
  for (const PortRecord& p : r.ports) {
    out += fmt::format("port {} {} {} {}", p.device, p.port, p.link_layer, p.lid);
    for (const Gid& g : p.gids) out += " " + gid_hex(g);
    out += '\n';
  }
  for (const QpRecord& q : r.qps) {
    out += fmt::format("qp {} {} {} {} {} {} {} {} {} {} {}\n", q.qpn, q.device, q.port, q.pd,
                       q.state, q.access, q.dest_qpn, gid_hex(q.dgid), q.dlid, q.rq_psn, q.sq_psn);
  }
  for (const MrRecord& m : r.mrs) {
    out += fmt::format("mr {} {} {} {} {} {}\n", m.rkey, m.pd, m.iova, m.addr, m.len, m.access);
  }
  return out;
}

// All or nothing: one bad line rejects the whole record, so callers never get a partly filled one.
// Blank lines are skipped and a last line without a newline still counts.
std::optional<ProcessRecord> parse_record(std::string_view text) {
  ProcessRecord r;
  bool have_pid = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto w = words(line);
    if (w.empty()) continue;
    // Stays false for an unknown keyword or a wrong number of words, which then ends the parse
    // below.
    bool ok = false;
    if (w[0] == "pid" && w.size() == 4) {
      ok = num(w[1], r.pid) && num(w[2], r.start) && num(w[3], r.probe);
      have_pid = ok;
    } else if (w[0] == "port" && w.size() >= 5) {
      // Five words are the minimum, since a port may have no GIDs; each further word must be one.
      PortRecord p;
      p.device = std::string(w[1]);
      ok = num(w[2], p.port) && num(w[3], p.link_layer) && num(w[4], p.lid);
      for (std::size_t i = 5; ok && i < w.size(); ++i) ok = parse_gid(w[i], p.gids.emplace_back());
      r.ports.push_back(std::move(p));
    } else if (w[0] == "qp" && w.size() == 12) {
      QpRecord q;
      q.device = std::string(w[2]);
      ok = num(w[1], q.qpn) && num(w[3], q.port) && num(w[4], q.pd) && num(w[5], q.state) &&
           num(w[6], q.access) && num(w[7], q.dest_qpn) && parse_gid(w[8], q.dgid) &&
           num(w[9], q.dlid) && num(w[10], q.rq_psn) && num(w[11], q.sq_psn);
      r.qps.push_back(std::move(q));
    } else if (w[0] == "mr" && w.size() == 7) {
      MrRecord m;
      ok = num(w[1], m.rkey) && num(w[2], m.pd) && num(w[3], m.iova) && num(w[4], m.addr) &&
           num(w[5], m.len) && num(w[6], m.access);
      r.mrs.push_back(m);
    }
    if (!ok) return std::nullopt;
  }
  if (!have_pid) return std::nullopt;
  return r;
}

std::optional<std::uint64_t> process_start(pid_t pid) {
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // "pid (comm) S ppid ..." where comm may hold spaces and parentheses.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Splitting starts after the last ')', so a process name like "a) b" cannot shift the field
  // positions.
  const auto fields = words(std::string_view(*stat).substr(close + 1));
  // fields[0] is the state (field 3); the start time is field 22.
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  std::uint64_t start = 0;
  // Field 22 has index 19 because the list starts at field 3.
  if (!num(fields[19], start)) return std::nullopt;
  return start;
}

bool ensure_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    // mkdir reports EEXIST for a plain file too, so the type is checked. stat follows links, so a
    // symlink to a directory is accepted.
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    return true;
  }
  return false;
}

// The temporary file sits in the same directory, so rename replaces the old record in one step.
// Its name depends only on the pid, so calls for one process must not overlap.
bool publish_record(const std::string& dir, const ProcessRecord& record) {
  const std::string path = record_path(dir, record.pid);
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write_all(fd, record_text(record));
  // close may overwrite errno, so the cause of a failed write is kept first.
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    errno = ok ? errno : saved;
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void withdraw_record(const std::string& dir, pid_t pid) { ::unlink(record_path(dir, pid).c_str()); }

std::optional<ProcessRecord> read_record(const std::string& dir, pid_t pid) {
  auto start = process_start(pid);
  if (!start) return std::nullopt;
  auto text = read_file(record_path(dir, pid));
  if (!text) return std::nullopt;
  auto record = parse_record(*text);
  // If pid 500 ended and was given to a new process, the file still holds the old start time and
  // is refused here.
  if (!record || record->pid != pid || record->start != *start) return std::nullopt;
  return record;
}

std::vector<ProcessRecord> live_records(const std::string& dir) {
  std::vector<ProcessRecord> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // Skips the counter file and unfinished "500.rec.tmp" files; five characters is the shortest
    // name with a digit before ".rec".
    if (name.size() < 5 || name.substr(name.size() - 4) != ".rec") continue;
    pid_t pid = 0;
    if (!num(name.substr(0, name.size() - 4), pid) || pid <= 0) continue;
    // A missing result can also mean a live process whose record is unreadable or outdated, so the
    // file is deleted only when process_start finds no running process.
    if (auto record = read_record(dir, pid)) {
      out.push_back(std::move(*record));
    } else if (!process_start(pid)) {
      withdraw_record(dir, pid);  // its process is gone
    }
  }
  ::closedir(d);
  return out;
}

// The lock covers the whole read, increment and write, so two processes cannot take the same
// value.
std::optional<std::uint32_t> next_host_qpn(const std::string& dir) {
  const std::string path = dir + "/qpn";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  // An empty or unreadable counter counts as 0, so numbering then starts at 0x100.
  std::uint32_t last = 0;
  if (n > 0) {
    std::string_view text(buf, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (!num(text, last)) last = 0;
  }
  // A stored 300 gives 301; a stored 0xFFFFFF gives 0x1000000, which is over 24 bits and wraps to
  // 0x100.
  std::uint32_t next = last + 1;
  if (next < 0x100 || next > 0xFFFFFF) next = 0x100;  // small numbers look like special QPs
  const std::string out = fmt::format("{}\n", next);
  // Truncating first matters when the number gets shorter: writing "256" over "16777215" would
  // otherwise leave old digits behind it.
  const bool ok = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, out.data(), out.size(), 0) ==
                                                 static_cast<ssize_t>(out.size());
  const int saved = errno;
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (!ok) {
    errno = saved;
    return std::nullopt;
  }
  return next;
}

}  // namespace nimbra::emu::rdma
