"""The SSD cache tier end to end: the real executable with its cache files on
a real file system, worker processes (ssd_worker.py) that save and later load
through it, and the admin port that evicts the memory tier in between."""

import errno
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from harness import HERE, ServerProcess

from ssd_worker import block_image

# With one path and one shard the path is the data file itself; with more
# shards it is a directory of shard-NNNNNN.dat files, one ring each, and the
# blocks are placed on them in turn.
SHARDS = 2
CAPACITY = 64 << 20
BLOCKS = 6
BLOCK_FOOTPRINT = len(block_image(0))  # 4 layers x (K + V) x 4096 bytes
COMMIT_DEADLINE = 60.0


def run_ssd_worker(*args, timeout=120):
    """Runs ssd_worker.py with `args` in its own process; its JSON result."""
    done = subprocess.run([sys.executable, os.path.join(HERE, "ssd_worker.py")] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("ssd worker %s failed (%d):\n%s%s" % (args[:3], done.returncode, done.stdout, done.stderr))
    return json.loads(done.stdout.strip().splitlines()[-1])


def direct_io_refusal(directory):
    """None when a file in `directory` opens with O_DIRECT, else why not."""
    probe = os.path.join(directory, "probe")
    try:
        fd = os.open(probe, os.O_RDWR | os.O_CREAT | os.O_DIRECT, 0o600)
    except OSError as e:
        return "%s refuses O_DIRECT: %s" % (directory, os.strerror(e.errno or errno.EINVAL))
    os.close(fd)
    os.unlink(probe)
    return None


def scratch_candidates():
    """Where the cache files may go, first choice first: /var/tmp (usually a
    disk, where /tmp may be a tmpfs that older kernels refuse O_DIRECT on), the
    build tree, the repository, $TMPDIR, /tmp."""
    exe = os.environ.get("NIMBO_SERVER_EXE")
    build = os.path.dirname(os.path.dirname(exe)) if exe else None
    repo = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
    return [p for p in ("/var/tmp", build, repo, os.environ.get("TMPDIR"), "/tmp") if p]


def direct_io_scratch(candidates):
    """A fresh directory under the first of `candidates` whose files open with
    O_DIRECT. Raises RuntimeError naming every candidate's refusal when none
    does: the SSD tier then cannot be tried here, and that must not pass."""
    refusals = []
    for parent in dict.fromkeys(candidates):
        try:
            scratch = tempfile.mkdtemp(prefix="nimbo-ssd-e2e-", dir=parent)
        except OSError as e:
            refusals.append("%s: %s" % (parent, os.strerror(e.errno or errno.EINVAL)))
            continue
        refusal = direct_io_refusal(scratch)
        if refusal is None:
            return scratch
        shutil.rmtree(scratch, ignore_errors=True)
        refusals.append(refusal)
    raise RuntimeError("no directory for the SSD cache files honours O_DIRECT (%s); give one that does "
                       "through TMPDIR" % "; ".join(refusals))


def metric(body, name, **labels):
    """The value of the sample of `name` in the Prometheus text whose labels
    include `labels`, 0 when there is none."""
    for line in body.splitlines():
        match = re.match(r"^%s(?:\{(.*)\})? (\S+)$" % re.escape(name), line)
        if match and labels.items() <= dict(re.findall(r'(\w+)="([^"]*)"', match.group(1) or "")).items():
            return float(match.group(2))
    return 0.0


class SsdTierTest(unittest.TestCase):

    def setUp(self):
        try:
            self.scratch = direct_io_scratch(scratch_candidates())
        except RuntimeError as e:
            self.fail(str(e))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.cache_dir = os.path.join(self.scratch, "cache")

    def stop_cleanly(self, server):
        """Ctrl+C: the server ends with status 0 and its stop warns about
        nothing (the io_uring threads among others see their queues close)."""
        server.interrupt()
        self.assertEqual(server.wait(), 0, server.log()[-3000:])
        self.assertEqual(server.warnings_after("Ctrl+C received, shutting down"), [])

    def metrics(self, server):
        status, body = server.http_get("/metrics")
        self.assertEqual(status, 200)
        return body

    def wait_for_metric(self, server, name, at_least):
        """Polls /metrics until `name` reaches `at_least` (bounded); its text."""
        deadline = time.monotonic() + COMMIT_DEADLINE
        while True:
            body = self.metrics(server)
            if metric(body, name) >= at_least or time.monotonic() >= deadline:
                return body
            time.sleep(0.05)

    def test_blocks_evicted_from_memory_come_back_from_the_cache_files(self):
        server = ServerProcess(args=["--ssd-cache-path", self.cache_dir, "--ssd-cache-shards", str(SHARDS),
                                     "--ssd-cache-capacity", "%dmb" % (CAPACITY >> 20)])
        self.addCleanup(server.kill)
        server.start()
        self.assertIn("SSD cache enabled: paths=%s" % self.cache_dir, server.log())
        expected_bytes = BLOCKS * BLOCK_FOOTPRINT

        saved = run_ssd_worker("save", server.target, "ssd-saver", BLOCKS)
        self.assertEqual((saved["register"], saved["save"], saved["unregister"]), (True, True, ["OK", ""]))
        hashes = saved["hashes"]

        # Committed to SSD: the writer counts a block's bytes once its write
        # completed and its placement is readable in the index.
        body = self.wait_for_metric(server, "nimbra_ssd_write_bytes_total", expected_bytes)
        self.assertEqual(metric(body, "nimbra_ssd_write_bytes_total"), expected_bytes, server.log()[-3000:])
        self.assertEqual(metric(body, "nimbra_ssd_write_failures_total"), 0)
        self.assertEqual(metric(body, "nimbra_cache_resident_bytes"), expected_bytes)

        # The cache files: private, full size, with every block's bytes on disk.
        names = sorted(os.listdir(self.cache_dir))
        self.assertEqual(names, ["shard-%06d.dat" % i for i in range(SHARDS)])
        self.assertEqual(stat.S_IMODE(os.stat(self.cache_dir).st_mode), 0o700)
        on_disk = set()
        for name in names:
            st = os.stat(os.path.join(self.cache_dir, name))
            self.assertTrue(stat.S_ISREG(st.st_mode))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600, name)
            self.assertEqual(st.st_size, CAPACITY // SHARDS, name)
            with open(os.path.join(self.cache_dir, name), "rb") as f:
                data = f.read(BLOCKS * BLOCK_FOOTPRINT)
            on_disk.update(data[i:i + BLOCK_FOOTPRINT] for i in range(0, len(data), BLOCK_FOOTPRINT))
        for b in range(BLOCKS):
            with self.subTest(block_on_disk=b):
                self.assertIn(block_image(b), on_disk)

        # Out of memory: every block is evicted, none is held any more.
        status, body, _ = server.http("POST", "/cache/memory/cleanup")
        self.assertEqual(status, 200)
        counts = json.loads(body)
        self.assertEqual((counts["evicted_blocks"], counts["evicted_bytes"]), (BLOCKS, expected_bytes), counts)
        self.assertEqual(metric(self.metrics(server), "nimbra_cache_resident_bytes"), 0)

        # Back from SSD into fresh zeroed tensors of another worker process.
        loaded = run_ssd_worker("load", server.target, "ssd-loader", *hashes)
        self.assertEqual(loaded["register"], True)
        # "loading" first proves memory no longer held the blocks.
        self.assertEqual(loaded["outcomes"], ["loading", "ready"])
        self.assertEqual(loaded["hit_blocks"], BLOCKS)
        self.assertEqual(loaded["load_state"], 1)
        self.assertEqual(loaded["mismatched"], [])
        self.assertEqual(loaded["untouched_dirty"], 0)
        self.assertEqual(loaded["release_after_load"], ["FAILED_PRECONDITION", "query lease is unknown or expired"])
        self.assertEqual(loaded["unregister"], ["OK", ""])

        body = self.metrics(server)
        self.assertEqual(metric(body, "nimbra_ssd_prefetch_bytes_total"), expected_bytes)
        self.assertEqual(metric(body, "nimbra_ssd_prefetch_success_total"), BLOCKS)
        self.assertEqual(metric(body, "nimbra_ssd_prefetch_failures_total"), 0)
        self.assertEqual(metric(body, "nimbra_cache_tier_block_requests_total", tier="ssd"), BLOCKS)
        # The prefetched blocks are cached again.
        self.assertEqual(metric(body, "nimbra_cache_resident_bytes"), expected_bytes)

        self.stop_cleanly(server)
        self.assertIn("Server stopped", server.log())
        # The files stay at their full size after the server stopped.
        for name in names:
            self.assertEqual(os.path.getsize(os.path.join(self.cache_dir, name)), CAPACITY // SHARDS)

    def test_one_path_that_is_a_directory_gets_its_cache_file_inside(self):
        # One path, one shard (the default): an existing directory receives
        # shard-000000.dat, as with more shards.
        os.mkdir(self.cache_dir, 0o700)
        capacity = 8 << 20
        server = ServerProcess(args=["--ssd-cache-path", self.cache_dir, "--ssd-cache-capacity", "8mb"])
        self.addCleanup(server.kill)
        server.start()
        data = os.path.join(self.cache_dir, "shard-000000.dat")
        self.assertEqual(os.listdir(self.cache_dir), ["shard-000000.dat"])
        self.assertEqual(os.path.getsize(data), capacity)
        saved = run_ssd_worker("save", server.target, "ssd-dir", 2)
        self.assertEqual((saved["register"], saved["save"]), (True, True))
        body = self.wait_for_metric(server, "nimbra_ssd_write_bytes_total", 2 * BLOCK_FOOTPRINT)
        self.assertEqual(metric(body, "nimbra_ssd_write_bytes_total"), 2 * BLOCK_FOOTPRINT, server.log()[-3000:])
        with open(data, "rb") as f:
            on_disk = f.read(2 * BLOCK_FOOTPRINT)
        self.assertEqual({on_disk[:BLOCK_FOOTPRINT], on_disk[BLOCK_FOOTPRINT:]}, {block_image(0), block_image(1)})
        self.stop_cleanly(server)

        # Any other path stays the data file itself, its directories created.
        path = os.path.join(self.scratch, "new", "cache.dat")
        server = ServerProcess(args=["--ssd-cache-path", path, "--ssd-cache-capacity", "8mb"])
        self.addCleanup(server.kill)
        server.start()
        self.assertTrue(os.path.isfile(path))
        self.assertEqual(os.path.getsize(path), capacity)
        self.stop_cleanly(server)


class ScratchDirectoryTest(unittest.TestCase):

    def test_no_directory_that_honours_o_direct_fails_with_every_refusal(self):
        with self.assertRaises(RuntimeError) as raised:
            direct_io_scratch(["/nonexistent-nimbo-a", "/nonexistent-nimbo-b"])
        self.assertEqual(str(raised.exception),
                         "no directory for the SSD cache files honours O_DIRECT (/nonexistent-nimbo-a: No such file "
                         "or directory; /nonexistent-nimbo-b: No such file or directory); give one that does "
                         "through TMPDIR")


if __name__ == "__main__":
    unittest.main()
