"""The RDMA transport end to end: the real executable with --nics on the
emulated RDMA NICs (emu_rdma0, emu_rdma1) and the emulated GPUs, and a peer
stand-in (nimbra_rdma_peer_probe, NIMBRA_RDMA_PEER_PROBE) with its own
transfer engine that handshakes, locks saved blocks, reads them out of the
server's pinned pool by RDMA and releases the lock."""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

import grpc

from nimbo_client import EngineClient

from harness import HERE, ServerProcess, memory_bound_kib
from ssd_worker import block_image

NICS = "emu_rdma0,emu_rdma1"
PROBE_TIMEOUT = 120


def status_of(call):
    try:
        call()
        return [grpc.StatusCode.OK.name, ""]
    except grpc.RpcError as e:
        return [e.code().name, e.details()]


def save_blocks(target, instance, count):
    done = subprocess.run([sys.executable, os.path.join(HERE, "ssd_worker.py"), "save", target, instance,
                           str(count)], capture_output=True, text=True, timeout=PROBE_TIMEOUT)
    if done.returncode != 0:
        raise RuntimeError("save worker failed:\n%s%s" % (done.stdout, done.stderr))
    out = json.loads(done.stdout.strip().splitlines()[-1])
    if not out["save"]:
        raise RuntimeError("save failed: %s" % out)
    return out["hashes"]


def gauge(server, name):
    status, body = server.http_get("/metrics")
    if status != 200:
        raise RuntimeError("/metrics answered %d" % status)
    found = re.search(r"^%s(\{[^}]*\})? (\d+)" % name, body, re.M)
    return None if found is None else int(found.group(2))


def run_probe(server, name, hashes, out_path, nics=NICS):
    probe = os.environ.get("NIMBRA_RDMA_PEER_PROBE")
    if not probe:
        raise RuntimeError("NIMBRA_RDMA_PEER_PROBE must name the nimbra_rdma_peer_probe executable")
    argv = [probe, "--target", server.target, "--nics", nics, "--qps", "2", "--name", name,
            "--namespace", "e2e", "--out", out_path] + list(hashes)
    done = subprocess.run(argv, capture_output=True, text=True, timeout=PROBE_TIMEOUT, env=server.env)
    if done.returncode != 0:
        raise RuntimeError("probe failed (%d):\n%s%s\nserver log:\n%s"
                           % (done.returncode, done.stdout, done.stderr, server.log()[-4000:]))
    return json.loads(done.stdout.strip().splitlines()[-1])


def wait_until_held(client, hex_hashes):
    """The insert worker seals after Save answers: waits until the server
    holds every saved block."""
    deadline = time.monotonic() + 60
    while True:
        reply = client.query_blocks_for_transfer(
            namespace="e2e", block_hashes=[bytes.fromhex(h) for h in hex_hashes], requester_id="waiter")
        client.release_transfer_lock(transfer_session_id=reply.transfer_session_id)
        if len(reply.blocks) == len(hex_hashes):
            return
        if time.monotonic() > deadline:
            raise AssertionError("the saved blocks were never sealed")
        time.sleep(0.01)


def peak_rss_kib(server):
    """The server's resident-memory high-water mark (VmHWM), in KiB."""
    return server.memory_kib("VmHWM")


class RdmaServingTest(unittest.TestCase):
    """One server with the pool registered on both emulated NICs."""

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(args=["--nics", NICS, "--qps-per-peer", "2"]).start()
        cls.client = EngineClient(cls.server.target, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.server.stop_cleanly()

    def test_start_up_registers_the_pool_on_both_nics_and_logs_the_topology(self):
        log = self.server.log()
        self.assertIn("--metaserver-addr and --nics should be set together (got metaserver=false, nics=true)", log)
        self.assertIn("RC backend init: nics=2, qps_per_peer=2", log)
        self.assertRegex(log, r"RDMA transport initialised: nics=2, registered [1-9]\d* memory region\(s\), "
                              r"elapsed=\d")
        self.assertIn("=== Nimbra System Topology ===", log)
        self.assertLess(log.index("=== Nimbra System Topology ==="), log.index("RDMA transport initialised"))
        self.assertIsNotNone(gauge(self.server, "nimbra_rdma_qps"))

    def test_a_peer_handshakes_locks_reads_byte_exact_and_releases(self):
        hashes = save_blocks(self.server.target, "rdma-saver", 3)
        wait_until_held(self.client, hashes)
        with tempfile.TemporaryDirectory() as tmp:
            out_path = os.path.join(tmp, "read.bin")
            seen = run_probe(self.server, "peer-a:50055", hashes, out_path)
            with open(out_path, "rb") as f:
                data = f.read()
        self.assertEqual(seen["found"], hashes)
        self.assertTrue(seen["empty_handshake_matches"])
        self.assertEqual(seen["lock_timeout_secs"], 120)
        self.assertEqual(len(seen["numa_nodes"]), 3 * 4)  # 4 layers, one slot each
        self.assertEqual(seen["released"], 3)
        self.assertEqual(seen["released_again"], 0)
        expected = b"".join(block_image(b) for b in range(3))
        self.assertEqual(seen["read_bytes"], len(expected))
        self.assertTrue(data == expected, "the bytes read by RDMA differ from the saved blocks")
        # One connected peer on two NICs.
        self.assertEqual(gauge(self.server, "nimbra_rdma_qps"), 2)
        self.assertIn("RDMA handshake accepted: client=peer-a:50055", self.server.log())

    def test_malformed_metadata_and_unknown_blocks(self):
        self.assertEqual(
            status_of(lambda: self.client.rdma_handshake(requester_id="peer-b", handshake_metadata=b"\xff")),
            ["INTERNAL", "RDMA handshake failed: invalid client handshake metadata: invalid argument: "
                         "invalid handshake metadata"])
        # No connection to peer-b: the empty request answers empty metadata.
        reply = self.client.rdma_handshake(requester_id="peer-b")
        self.assertTrue(reply.status.ok)
        self.assertEqual(reply.handshake_metadata, b"")
        reply = self.client.query_blocks_for_transfer(namespace="e2e", block_hashes=[b"\x00" * 16],
                                                      requester_id="peer-b")
        self.assertTrue(reply.status.ok)
        self.assertEqual(len(reply.blocks), 0)
        self.assertEqual(reply.lock_timeout_secs, 120)
        self.assertTrue(reply.transfer_session_id)
        released = self.client.release_transfer_lock(transfer_session_id=reply.transfer_session_id)
        self.assertEqual(released.released_blocks, 0)


class RdmaHostilePeerTest(unittest.TestCase):
    """What a peer's requests may cost the server is bounded by what it can
    lock, not by how much the peer names."""

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(args=["--nics", "emu_rdma0"]).start()
        cls.client = EngineClient(cls.server.target, timeout=120)
        cls.hashes = save_blocks(cls.server.target, "hostile-saver", 3)
        wait_until_held(cls.client, cls.hashes)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.server.stop_cleanly()

    def query(self, namespace, hashes):
        reply = self.client.query_blocks_for_transfer(namespace=namespace, block_hashes=hashes,
                                                      requester_id="hostile")
        self.assertTrue(reply.status.ok)
        released = self.client.release_transfer_lock(transfer_session_id=reply.transfer_session_id)
        self.assertEqual(released.released_blocks, len(reply.blocks))
        return [b.block_hash.hex() for b in reply.blocks]

    def test_many_hashes_under_a_large_namespace_cost_no_memory(self):
        for namespace_bytes in (64 << 10, 1 << 20):
            with self.subTest(namespace_bytes=namespace_bytes):
                before = peak_rss_kib(self.server)
                self.assertEqual(self.query("n" * namespace_bytes, [b""] * 20000), [])
                grown = peak_rss_kib(self.server) - before
                self.assertLess(grown, memory_bound_kib(64 << 10), "peak memory grew by %d KiB" % grown)
                self.assertTrue(self.client.health().status.ok)

    def test_a_hash_listed_many_times_is_locked_once(self):
        first = bytes.fromhex(self.hashes[0])
        reply = self.client.query_blocks_for_transfer(namespace="e2e", block_hashes=[first] * 50000,
                                                      requester_id="hostile")
        self.assertEqual([b.block_hash for b in reply.blocks], [first])
        # One lock reference: the session holds the block once.
        self.assertEqual(
            self.client.release_transfer_lock(transfer_session_id=reply.transfer_session_id).released_blocks, 1)

    def test_a_prefix_longer_than_the_cache_finds_what_is_held(self):
        unknown = [os.urandom(17) for _ in range(10000)]
        asked = [bytes.fromhex(h) for h in self.hashes] + unknown
        self.assertEqual(self.query("e2e", asked), self.hashes)

    def test_a_huge_session_id_is_released_as_unknown_and_logged_clipped(self):
        huge = "s" * (4 << 20)
        self.assertEqual(self.client.release_transfer_lock(transfer_session_id=huge).released_blocks, 0)
        self.assertTrue(self.server.wait_for_log("Transfer lock release: session not found: sss"))
        self.assertTrue(self.server.wait_for_log("RPC [release_transfer_lock] completed: ok released=0"))
        lines = [line for line in self.server.log().splitlines() if "sssssss" in line]
        self.assertGreaterEqual(len(lines), 2)
        self.assertLess(max(len(line) for line in lines), 1024)
        self.assertLess(max(len(line) for line in self.server.log().splitlines()), 64 * 1024)

    def test_a_long_requester_id_with_newlines_makes_no_long_and_no_forged_line(self):
        forged = "2024-01-01T00:00:00.000000Z ERROR nimbra: forged"
        name = "peer-nl\n%s\r\n%s" % (forged, "r" * (100 << 10))
        with tempfile.TemporaryDirectory() as tmp:
            seen = run_probe(self.server, name, self.hashes, os.path.join(tmp, "read.bin"), nics="emu_rdma0")
        self.assertEqual(seen["found"], self.hashes)
        self.assertEqual(seen["released"], len(self.hashes))
        self.assertTrue(self.server.wait_for_log("RDMA connection established: remote=peer-nl\\n" + forged + "\\r\\n"
                                                 + "r" * 100))
        self.assertTrue(self.server.wait_for_log("Transfer lock released: session=%s requester=peer-nl\\n"
                                                 % seen["session"]))
        self.assertEqual(self.server.forged_or_long_lines(forged), [])
        lines = [line for line in self.server.log().split("\n") if "peer-nl" in line]
        self.assertGreaterEqual(len(lines), 3, lines)
        self.assertTrue(all("(truncated, %d bytes)" % len(name) in line for line in lines), lines)


def uses_jemalloc(server):
    with open("/proc/%d/maps" % server.proc.pid) as f:
        return "libjemalloc" in f.read()


def thread_names(server):
    names = []
    task_dir = "/proc/%d/task" % server.proc.pid
    for tid in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, tid, "comm")) as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass  # the thread ended
    return names


class RdmaMemoryReturnTest(unittest.TestCase):
    """What a burst of large peer requests took is given back to the system
    afterwards: jemalloc purges freed pages in the background, as the
    executable sets it (MALLOC_CONF still overrides it). Only a server
    linked with jemalloc (not the sanitizers' builds)."""

    BURST = 4
    REQUEST_BYTES = 24 << 20
    # Back within this much of the start: measured 10-20 MiB above it with
    # background purging, 430 MiB above it for good without.
    SETTLED_KIB = 128 << 10
    SETTLE_SECS = 60

    def server(self, env=None):
        server = ServerProcess(args=["--nics", "emu_rdma0"], env=env).start()
        self.addCleanup(server.stop_cleanly)
        if not uses_jemalloc(server):
            self.skipTest("the server is not linked with jemalloc")
        return server

    def test_background_purging_is_on_unless_the_environment_says_otherwise(self):
        # jemalloc starts its first background thread while it initialises,
        # long before the server answers.
        self.assertIn("jemalloc_bg_thd", thread_names(self.server()))
        off = self.server(env=dict(os.environ, MALLOC_CONF="background_thread:false"))
        self.assertNotIn("jemalloc_bg_thd", thread_names(off), "MALLOC_CONF turned background purging off")

    def test_memory_taken_by_a_burst_of_requests_is_given_back(self):
        server = self.server()
        with EngineClient(server.target, timeout=120) as client:
            # 17-byte hashes: 19 bytes each on the wire.
            count = self.REQUEST_BYTES // 19
            pool = os.urandom(17 * count)
            hashes = [pool[i:i + 17] for i in range(0, len(pool), 17)]
            self.assertTrue(client.health().status.ok)
            start = server.memory_kib("VmRSS")
            for _ in range(self.BURST):
                reply = client.query_blocks_for_transfer(namespace="e2e", block_hashes=hashes, requester_id="burst")
                self.assertTrue(reply.status.ok)
                self.assertEqual(len(reply.blocks), 0)
                client.release_transfer_lock(transfer_session_id=reply.transfer_session_id)
            del hashes, pool
            after = server.memory_kib("VmRSS")
            peak = server.memory_kib("VmHWM")
            deadline = time.monotonic() + self.SETTLE_SECS
            rss = after
            while rss - start > self.SETTLED_KIB and time.monotonic() < deadline:
                time.sleep(0.2)
                rss = server.memory_kib("VmRSS")
            sys.stderr.write("\nburst of %d x %d MiB requests: resident %d MiB at the start, %d MiB at the peak, "
                             "%d MiB right after, %d MiB at the end\n"
                             % (self.BURST, self.REQUEST_BYTES >> 20, start >> 10, peak >> 10, after >> 10,
                                rss >> 10))
            self.assertLess(rss - start, self.SETTLED_KIB,
                            "resident memory went from %d to %d MiB (peak %d MiB)" % (start >> 10, rss >> 10,
                                                                                     peak >> 10))
            self.assertTrue(client.health().status.ok)


class RdmaStartUpTest(unittest.TestCase):

    def test_nics_that_do_not_open_end_start_up(self):
        cases = [
            (["--nics", "emu_rdma0,nope0"],
             'Error: Storage("Failed to initialise RDMA transport (nics=[\\"emu_rdma0\\", \\"nope0\\"]): '
             'rdma device not found: nope0")\n'),
            (["--nics", "emu_rdma0", "--qps-per-peer", "0"],
             'Error: Storage("Failed to initialise RDMA transport (nics=[\\"emu_rdma0\\"]): '
             'invalid argument: qps_per_peer must be > 0")\n'),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                server = ServerProcess(args=args).start(wait=False)
                self.assertEqual(server.wait(), 1, server.log()[-3000:])
                self.assertEqual(server.stderr(), stderr)
                self.assertNotIn("NimboEngine gRPC server listening on", server.log())

    def test_without_nics_the_peer_methods_say_so(self):
        server = ServerProcess().start()
        try:
            with EngineClient(server.target, timeout=60) as client:
                refused = ["FAILED_PRECONDITION", "RDMA transfer engine is not configured"]
                self.assertEqual(status_of(lambda: client.rdma_handshake(requester_id="p")), refused)
                self.assertEqual(status_of(lambda: client.query_blocks_for_transfer(namespace="e2e",
                                                                                    requester_id="p")), refused)
                self.assertEqual(client.release_transfer_lock(transfer_session_id="nope").released_blocks, 0)
            self.assertIsNone(gauge(server, "nimbra_rdma_qps"))
        finally:
            server.interrupt()
            self.assertEqual(server.wait(), 0)


if __name__ == "__main__":
    unittest.main()
