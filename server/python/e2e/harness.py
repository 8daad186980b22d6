"""Running nimbo-engine-server for end-to-end tests and demos.

ServerProcess starts the real executable (NIMBO_SERVER_EXE, or the path
given) on free loopback ports with its log in a temporary directory, waits
until its own process listens on both ports and answers, and stops it by
Ctrl+C (SIGINT) or the Shutdown method.
Waits are bounded; nothing here times the server. A sanitizer report on the
server's standard error fails the test that waits for or kills that server.
The log directories are removed when the test process ends
(NIMBO_E2E_KEEP_LOGS=1 keeps them).
"""

import atexit
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

START_TIMEOUT = 60.0
STOP_TIMEOUT = 60.0
BIND_ATTEMPTS = 3
HERE = os.path.dirname(os.path.abspath(__file__))
_LOG_DIRS = []


@atexit.register
def _remove_log_dirs():
    if os.environ.get("NIMBO_E2E_KEEP_LOGS") == "1":
        return
    for path in _LOG_DIRS:
        shutil.rmtree(path, ignore_errors=True)


def _ephemeral_ports():
    """The kernel's range for the local ports of outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(field) for field in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A loopback port free now, outside the kernel's ephemeral range: a port
    the kernel hands out may be taken by any outgoing connection (of this
    test or one beside it) before the server binds it."""
    low, high = _ephemeral_ports()
    ranges = [r for r in ((10000, low - 1), (high + 1, 65535)) if r[1] - r[0] >= 1000]
    for _ in range(200):
        first, last = random.choice(ranges) if ranges else (1024, 65535)
        port = random.randint(first, last)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port outside %d-%d" % (low, high))


def _listening_sockets(port):
    """The inodes of the TCP sockets listening on `port`, IPv4 or IPv6, in
    this network namespace."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            # sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            fields = row.split()
            if len(fields) > 9 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    return inodes


def _holds_any(pid, inodes):
    """Whether process `pid` has one of the sockets `inodes` open."""
    if not inodes:
        return False
    wanted = {"socket:[%s]" % inode for inode in inodes}
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) in wanted:
                return True
        except OSError:
            continue
    return False


def server_exe():
    exe = os.environ.get("NIMBO_SERVER_EXE")
    if not exe:
        raise RuntimeError("NIMBO_SERVER_EXE must name the nimbo-engine-server executable")
    return exe


# What a sanitized server writes on standard error when it finds a fault.
# UBSan and ASan end the process, but a test that expects it to fail, or that
# ends it by SIGKILL, sees no telling exit status; ThreadSanitizer goes on.
# The harness reads the report instead (ServerProcess.wait and kill).
SANITIZER_REPORT = re.compile(r":\d+(:\d+)?: runtime error: |ERROR: (Address|Leak)Sanitizer|"
                              r"WARNING: ThreadSanitizer")


class SanitizerReport(AssertionError):
    pass


# The sanitizer the server is built with: "asan", "tsan" or "" (set for the
# tests by server/CMakeLists.txt).
SANITIZER = os.environ.get("NIMBRA_E2E_SANITIZER", "")


def memory_bound_kib(kib):
    """A bound of `kib` KiB on how much a server's resident memory grows, as
    a plain build meets it, with room for the sanitizer the server is built
    with. AddressSanitizer adds the shadow of what is touched (an eighth)
    and keeps freed memory in its quarantine (256 MiB at most) before it is
    used again; ThreadSanitizer's shadow takes (up to) twice what is touched
    and its allocator gives large blocks back late."""
    if SANITIZER == "asan":
        return kib + kib // 8 + (256 << 10)
    if SANITIZER == "tsan":
        return 3 * kib + (256 << 10)
    return kib


class ServerProcess:
    """One server with its gRPC and HTTP ports, on 127.0.0.1 unless `host`
    names another address for --addr (clients still dial 127.0.0.1)."""

    def __init__(self, args=(), env=None, pool_size="64mb", log_level="debug", exe=None, port=None,
                 http_port=None, host="127.0.0.1"):
        # Ports the harness picked are picked again when another process
        # took one first (start).
        self._picked = (port is None, http_port is None)
        self.port = port or free_port()
        self.http_port = http_port or free_port()
        self.host = host
        self.dir = tempfile.mkdtemp(prefix="nimbo-e2e-")
        _LOG_DIRS.append(self.dir)
        self.log_path = os.path.join(self.dir, "stdout.log")
        self.err_path = os.path.join(self.dir, "stderr.log")
        self.exe = exe or server_exe()
        self.args = ["--pool-size", pool_size, "--log-level", log_level] + list(args)
        self.env = dict(os.environ if env is None else env)
        # A sanitized server loads the instrumented emulator library, while
        # the (unsanitized) Python workers keep the plain one.
        if self.env.get("NIMBO_SERVER_LD_LIBRARY_PATH"):
            self.env["LD_LIBRARY_PATH"] = self.env["NIMBO_SERVER_LD_LIBRARY_PATH"]
        self.proc = None

    @property
    def target(self):
        return "127.0.0.1:%d" % self.port

    @property
    def argv(self):
        return [self.exe, "--addr", "%s:%d" % (self.host, self.port),
                "--http-addr", "127.0.0.1:%d" % self.http_port] + self.args

    def start(self, wait=True):
        for attempt in range(BIND_ATTEMPTS):
            with open(self.log_path, "wb") as out, open(self.err_path, "wb") as err:
                self.proc = subprocess.Popen(self.argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                             env=self.env)
            if not wait:
                return self
            try:
                self.wait_ready()
                return self
            except RuntimeError:
                if attempt + 1 == BIND_ATTEMPTS or not self._lost_a_picked_port():
                    raise
            if self._picked[0]:
                self.port = free_port()
            if self._picked[1]:
                self.http_port = free_port()
        return self

    def _lost_a_picked_port(self):
        """Whether start-up ended because a port the harness picked was
        taken in the meantime."""
        if self.proc.poll() is None:
            return False
        taken = re.search(r"^Error: failed to bind (gRPC|HTTP) server to .*Address already in use",
                          self.stderr(), re.MULTILINE)
        return bool(taken) and self._picked[0 if taken.group(1) == "gRPC" else 1]

    def wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited with %s during start-up:\n%s%s"
                                   % (self.proc.returncode, self.log(), self.stderr()))
            # The line comes before the gRPC listener is bound, and a port
            # that answers may be another server's: the sockets must be this
            # process's own before the server is asked.
            if ("NimboEngine gRPC server listening on" in self.log() and self.listens_on(self.port)
                    and self.listens_on(self.http_port) and self.grpc_ready()):
                try:
                    if self.http_get("/health")[1] == "ok":
                        return
                except OSError:
                    pass
            time.sleep(0.02)
        raise RuntimeError("server did not start:\n" + self.log())

    def listens_on(self, port):
        """Whether this server's process holds a listening TCP socket on
        `port` (of any address)."""
        return _holds_any(self.proc.pid, _listening_sockets(port))

    def grpc_ready(self, timeout=1.0):
        import grpc
        channel = grpc.insecure_channel(self.target)
        try:
            grpc.channel_ready_future(channel).result(timeout=timeout)
            return True
        except grpc.FutureTimeoutError:
            return False
        finally:
            channel.close()

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def warnings_after(self, marker):
        """The WARN and ERROR lines of the log from the first line holding
        `marker` on (the marker must be there)."""
        log = self.log()
        start = log.find(marker)
        if start < 0:
            raise AssertionError("%r is not in the server's log:\n%s" % (marker, log[-3000:]))
        return [line for line in log[start:].splitlines() if re.match(r"^\S+\s+(WARN|ERROR)\s", line)]

    def forged_or_long_lines(self, forged, longest=4096):
        """The lines of the log and of standard error that start with
        `forged` (text a peer or a client sent after a newline of its own) or
        are longer than `longest` characters; a server that escapes and clips
        what others chose has none."""
        return [line[:200] for line in (self.log() + "\n" + self.stderr()).split("\n")
                if line.startswith(forged) or len(line) > longest]

    def http(self, method, path, timeout=30):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.http_port, path), method=method)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return response.status, response.read().decode("utf-8"), dict(response.headers)
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8"), dict(e.headers)

    def http_get(self, path):
        status, body, _ = self.http("GET", path)
        return status, body

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=STOP_TIMEOUT):
        """The exit status; raises SanitizerReport when the server reported a fault."""
        code = self.proc.wait(timeout=timeout)
        self.check_sanitizers()
        return code

    def check_sanitizers(self):
        err = self.stderr()
        found = SANITIZER_REPORT.search(err)
        if found:
            start = err.rfind("\n", 0, found.start()) + 1
            raise SanitizerReport("the server's sanitizer reported a fault (exit status %s):\n%s"
                                  % (self.proc.returncode, err[start:start + 8000]))

    def stop_cleanly(self):
        """Ctrl+C and the wait for the exit; fails with the log's tail unless
        the server ended with status 0."""
        self.interrupt()
        code = self.wait()
        if code != 0:
            raise AssertionError("server ended with %s:\n%s" % (code, self.log()[-4000:]))

    def wait_for_log(self, text, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.02)
        return False

    def memory_kib(self, field):
        """A memory figure of the running server's /proc status, in KiB:
        VmRSS (resident now) or VmHWM (the resident high-water mark)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"^%s:\s+(\d+) kB" % field, f.read(), re.M).group(1))

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc is not None:
            self.check_sanitizers()


def _worker_env(env):
    return None if env is None else dict(os.environ, **env)


def run_worker(*args, timeout=120, env=None):
    """Runs worker.py with `args` in a separate process (with `env` added to
    its environment); its JSON result."""
    import json
    done = subprocess.run([sys.executable, os.path.join(HERE, "worker.py")] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout, env=_worker_env(env))
    if done.returncode != 0:
        raise RuntimeError("worker %s failed (%d):\n%s%s" % (args, done.returncode, done.stdout, done.stderr))
    return json.loads(done.stdout.strip().splitlines()[-1])


def start_worker(*args, env=None):
    """Starts worker.py in the background (with `env` added to its
    environment); it prints "ready" once set up."""
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "worker.py")] + [str(a) for a in args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=_worker_env(env))
    line = proc.stdout.readline().strip()
    if line != "ready":
        proc.kill()
        raise RuntimeError("worker %s did not get ready: %r %s" % (args, line, proc.stderr.read()))
    return proc


def stop_worker(proc, sig=signal.SIGKILL):
    """Ends a worker from start_worker() the hard way (no goodbye to the server)."""
    if proc.poll() is None:
        proc.send_signal(sig)
    proc.wait()
    proc.stdout.close()
    proc.stderr.close()
