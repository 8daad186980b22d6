"""Cross-node sharing end to end: the test MetaServer (emu/python's
nimbra_emu_metaserver) and two real servers, each with its own emulated GPUs
and emulated RDMA NICs. A worker saves on A; A registers the hashes at the
MetaServer; a worker on B queries them (loading, then ready with every block
fetched from A by RDMA), loads them and checks every byte.

Long prefixes: models of 64 and 80 layers whose QueryBlocksForTransfer
answers are longer than a default gRPC client accepts (4 MiB), a prefix that
only three requests can carry (each answer within the 64 MiB message limit,
sized for a long hash),
a prefix longer than B's fetch may take (half its pool), and a prefix that
names a block more than once.

Concurrency: three fetches from A at once, of long prefixes that all
complete, and of prefixes that together need more than B's pool, where the
one that cannot get memory ends alone; two fetches at once of the prefix of
three requests, and two at once whose answers are large.

Faults: A killed while B fetches, scripted hostile peers (proxies in front of
a real server that rewrite its answers) that B is pointed to through the
MetaServer, four of them flooding B at once, a scripted MetaServer (answers
far past its client's limit, or naming peers where nothing listens), and
blocks of another layout (a peer's rewrite, or workers of two layouts under
one namespace); B answers, stays up and holds nothing it should not.

Where a flood or a kill races a time limit or a phase of the fetch, a test
accepts each ending (the query's time limit, the phase the kill met) and
asserts what holds in every one: the memory bound, the one error line, a
later miss or hit, no wrong byte."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import uuid
from concurrent import futures

import grpc

import nimbra_pb2 as pb
import nimbra_pb2_grpc as pb_grpc
from nimbo_client import EngineClient
from nimbra_emu_metaserver import MetaServer

from harness import HERE, ServerProcess, free_port, memory_bound_kib

NIC = "emu_rdma0"
WORKER_TIMEOUT = 180
# A log line that a peer or the MetaServer would forge with a newline.
FORGED = "2024-01-01T00:00:00.000000Z ERROR nimbra: forged"


def run_remote_worker(*args, layout=None, env=None):
    """remote_worker.py with `args`; `layout` (layers, blocks, block bytes) sets worker.py's layout;
    `env` adds to the worker's environment."""
    env = dict(os.environ, **(env or {}))
    if layout:
        env.update(NIMBO_E2E_LAYERS=str(layout[0]), NIMBO_E2E_BLOCKS=str(layout[1]),
                   NIMBO_E2E_BLOCK_BYTES=str(layout[2]))
    done = subprocess.run([sys.executable, os.path.join(HERE, "remote_worker.py")] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=WORKER_TIMEOUT, env=env)
    if done.returncode != 0:
        raise RuntimeError("remote worker %s failed (%d):\n%s%s" % (args, done.returncode, done.stdout, done.stderr))
    return json.loads(done.stdout.strip().splitlines()[-1])


def metric(server, name, labels=""):
    status, body = server.http_get("/metrics")
    if status != 200:
        raise RuntimeError("/metrics answered %d" % status)
    total = 0
    for line in body.splitlines():
        if line.startswith(name) and labels in line and not line.startswith("#"):
            head = line.split(" ")[0]
            if head == name or head.startswith(name + "{"):
                total += float(line.rsplit(" ", 1)[1])
    return total


def hashes_for(seed, count):
    """As remote_worker.py makes them."""
    import hashlib
    hashes = [hashlib.sha256(("%s/%d" % (seed, b)).encode()).digest()[:16] for b in range(count)]
    if seed.startswith("long-hash") and hashes:
        hashes[0] = hashes[0] * 2048
    if seed.startswith("wide-hash"):
        hashes = [h * 512 for h in hashes]
    return hashes


def smallest_transfer_reply(layers, count):
    """A lower bound of the bytes of A's QueryBlocksForTransfer answer for
    `count` blocks of `layers` split slots: addresses of at least 2^28, sizes
    below 128, no NUMA node."""
    reply = pb.QueryBlocksForTransferResponse()
    for h in hashes_for("bound", count):
        block = reply.blocks.add(block_hash=h)
        for _ in range(layers):
            block.slots.add(k_ptr=1 << 28, k_size=16, v_ptr=1 << 28, v_size=16)
    return reply.ByteSize()


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7f | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def with_a_fifth_block(reply, slots):
    """The serialized `reply` and a fifth block of `slots` empty slots (2 bytes
    each), appended as the field a block is."""
    inner = b"\x0a\x10" + b"f" * 16 + b"\x12\x00" * slots
    return reply.SerializeToString() + b"\x12" + varint(len(inner)) + inner


class HostilePeer(pb_grpc.EngineServicer):
    """A peer that forwards RdmaHandshake to a real server (so that the RDMA
    connection is real) and rewrites the real server's QueryBlocksForTransfer
    answer with `rewrite` (reply -> reply, or -> the reply's encoded bytes)."""

    def __init__(self, real_target):
        self.real = pb_grpc.EngineStub(grpc.insecure_channel(real_target))
        self.rewrite = lambda reply: reply
        self.released = []
        # Ahead of the generated handlers: a rewrite may answer bytes that no
        # message would encode to.
        raw = grpc.method_handlers_generic_handler("nimbra.Engine", {
            "QueryBlocksForTransfer": grpc.unary_unary_rpc_method_handler(
                self.QueryBlocksForTransfer, request_deserializer=pb.QueryBlocksForTransferRequest.FromString,
                response_serializer=lambda r: r if isinstance(r, bytes) else r.SerializeToString())})
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[raw])
        pb_grpc.add_EngineServicer_to_server(self, self.server)
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    @property
    def target(self):
        return "127.0.0.1:%d" % self.port

    def RdmaHandshake(self, request, context):
        return self.real.RdmaHandshake(request, timeout=30)

    def QueryBlocksForTransfer(self, request, context):
        reply = self.real.QueryBlocksForTransfer(request, timeout=30)
        return self.rewrite(reply)

    def ReleaseTransferLock(self, request, context):
        self.released.append(request.transfer_session_id)
        return self.real.ReleaseTransferLock(request, timeout=30)

    def stop(self):
        self.server.stop(grace=None).wait()


class ScriptedMetaServer(MetaServer):
    """The test MetaServer, whose QueryPrefixBlocks answer is `answer(request)`
    while `answer` is set: a message, or bytes that no message need encode to."""

    def __init__(self):
        super().__init__(stale_after_secs=30)
        self.answer = None

    def start(self, addr="127.0.0.1:0", workers=16, max_receive=None):
        raw = grpc.method_handlers_generic_handler("nimbra.MetaServer", {
            "QueryPrefixBlocks": grpc.unary_unary_rpc_method_handler(
                self.QueryPrefixBlocks, request_deserializer=pb.QueryPrefixBlocksRequest.FromString,
                response_serializer=lambda r: r if isinstance(r, bytes) else r.SerializeToString())})
        return super().start(addr, workers, handlers=[raw], max_receive=max_receive)

    def QueryPrefixBlocks(self, request, context):
        answer = self.answer
        if answer is None:
            return super().QueryPrefixBlocks(request, context)
        with self._cond:
            self._log("QueryPrefixBlocks", {"namespace": request.namespace}, "scripted")
        return answer(request)


def refusing_port():
    """A socket bound to a port on every address and never listening: a
    connection to that port on any 127.0.0.N is refused while it is open."""
    for _ in range(20):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind(("0.0.0.0", free_port()))
            return sock
        except OSError:
            sock.close()
    raise RuntimeError("no port to hold")


def reset_peak(server):
    """Sets the running server's resident high-water mark (VmHWM) to what it
    holds now (VmRSS)."""
    with open("/proc/%d/clear_refs" % server.proc.pid, "w") as f:
        f.write("5")


def threads_and_descriptors(server):
    """The running server's thread count and open file descriptors."""
    with open("/proc/%d/status" % server.proc.pid) as f:
        threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
    return threads, len(os.listdir("/proc/%d/fd" % server.proc.pid))


class RemoteFetchE2ETest(unittest.TestCase):
    def setUp(self):
        self.meta = ScriptedMetaServer().start()
        self.servers = []
        self.rdma_dir = os.path.join("/tmp", "nimbra-e2e-rdma-%s" % uuid.uuid4().hex)
        os.makedirs(self.rdma_dir)

    def tearDown(self):
        for s in self.servers:
            s.kill()
        self.meta.stop()

    def server(self, extra=(), pool_size="256mb", env=None):
        env = dict(os.environ, **(env or {}))
        env["NIMBRA_EMU_RDMA_DIR"] = self.rdma_dir
        s = ServerProcess(args=["--nics", NIC, "--metaserver-addr", self.meta.uri] + list(extra), env=env,
                          pool_size=pool_size)
        s.start()
        self.servers.append(s)
        return s

    def save_on(self, server, seed, count, layout=None):
        out = run_remote_worker("save", server.target, "writer-" + seed, seed, count, layout=layout)
        self.assertTrue(out["save"], out)
        self.assertEqual(out["held"], count, out)
        want = set(hashes_for(seed, count))
        ok = self.meta.wait_for(lambda m: want <= set(self.meta.hashes("e2e").get(server.target, [])), timeout=30)
        self.assertTrue(ok, "A registered its hashes at the MetaServer")

    def hostile_peer(self, real):
        """A HostilePeer in front of the server `real`, stopped after the test."""
        hostile = HostilePeer(real.target)
        self.addCleanup(hostile.stop)
        return hostile

    def behind_a_hostile_peer(self, seed, count):
        """Servers A and B, `count` blocks saved on A, and a HostilePeer in
        front of A that the MetaServer names to B as their holder."""
        a = self.server()
        b = self.server()
        self.save_on(a, seed, count)
        hostile = self.hostile_peer(a)
        self.meta.craft_nodes([(hostile.target, count)])
        return a, b, hostile

    def fetch_together(self, server, seed, count, tag, n, load=1, layout=None):
        """`n` fetches of `count` blocks of `seed` from `server`
        (remote_worker.py, instance reader-TAG-i with request id req-TAG-i)
        that query at once, once all are registered; their outputs by i."""
        barrier = os.path.join(self.rdma_dir, "barrier-" + tag)
        os.makedirs(barrier)
        results = {}

        def fetch(i):
            results[i] = run_remote_worker("fetch", server.target, "reader-%s-%d" % (tag, i), seed, count,
                                           "req-%s-%d" % (tag, i), load, layout=layout,
                                           env={"NIMBO_E2E_BARRIER": barrier})

        workers = [threading.Thread(target=fetch, args=(i,)) for i in range(n)]
        for t in workers:
            t.start()
        deadline = time.monotonic() + WORKER_TIMEOUT
        while len(os.listdir(barrier)) < n and time.monotonic() < deadline and all(t.is_alive() for t in workers):
            time.sleep(0.05)
        open(os.path.join(barrier, "go"), "w").close()
        for t in workers:
            t.join(timeout=WORKER_TIMEOUT)
            self.assertFalse(t.is_alive())
        self.assertEqual(sorted(results), list(range(n)), "every worker finished")
        return [results[i] for i in range(n)]

    def fetch_until_it_hits(self, server, seed, count, req_id, attempts=20, secs=60):
        """Fetches and loads `count` blocks of `seed` from `server` under
        request ids REQ_ID-1, REQ_ID-2, ... until one hits them all, byte
        exact (a channel a flood went through may take a moment to take
        calls again), at most `attempts` times within `secs`; each miss
        before it misses every block. The request id of the hit."""
        deadline = time.monotonic() + secs
        for n in range(1, attempts + 1):
            req = "%s-%d" % (req_id, n)
            out = run_remote_worker("fetch", server.target, "reader-%d" % n, seed, count, req, 1)
            if out["hit_blocks"] == count or n == attempts or time.monotonic() > deadline:
                break
            self.assertEqual(out["outcomes"][-1], "ready", out)
            self.assertEqual(out["hit_blocks"], 0, out)
            time.sleep(0.5)
        self.assertEqual(out["hit_blocks"], count, out)
        self.assertEqual(out["load_state"], 1, out)
        self.assertEqual(out["mismatched_blocks"], 0, out)
        if n > 1:
            sys.stderr.write("\nthe fetch after the flood hit at its attempt %d\n" % n)
        return req

    def one_line(self, server, pattern, timeout=30):
        """The one line of the server's log that matches `pattern` (a
        regular expression), once it is there."""
        deadline = time.monotonic() + timeout
        while True:
            lines = [line for line in server.log().split("\n") if re.search(pattern, line)]
            if lines or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual(len(lines), 1, "%r in:\n%s" % (pattern, lines or server.log()[-3000:]))
        return lines[0]

    def assert_healthy(self, server):
        """The server runs and answers /health and the Health call."""
        self.assertIsNone(server.proc.poll(), "the server is running")
        self.assertEqual(server.http_get("/health"), (200, "ok"))
        with EngineClient(server.target, timeout=60) as client:
            self.assertTrue(client.health().status.ok)

    def assert_an_honest_answer_loads_byte_exact(self, b, hostile, seed):
        """The hostile peer answers honestly again: the 4 blocks of `seed`
        are taken by B and load byte exact."""
        hostile.rewrite = lambda r: r
        self.fetch_until_it_hits(b, seed, 4, "req-honest")
        self.assertIsNone(b.proc.poll())

    def test_long_prefixes_are_fetched_byte_exact(self):
        # 16-byte K and V halves keep the pools small; the block counts make
        # answers that a 4 MiB client limit refused.
        for layers, count in [(64, 3700), (80, 3000)]:
            with self.subTest(layers=layers, blocks=count):
                self.assertGreater(smallest_transfer_reply(layers, count), 4 << 20)
                layout = (layers, 2 * count, 16)
                a = self.server(pool_size="32mb")
                b = self.server(pool_size="32mb")
                seed = "long-%d" % layers
                self.save_on(a, seed, count, layout=layout)
                req = "req-long-%d" % layers
                out = run_remote_worker("fetch", b.target, "reader-%d" % layers, seed, count, req, 1, layout=layout)
                self.assertEqual(out["outcomes"], ["loading", "ready"], out)
                self.assertEqual(out["hit_blocks"], count, out)
                self.assertEqual(out["load_state"], 1, out)
                self.assertEqual(out["mismatched_blocks"], 0, out)
                line = "RDMA fetch summary: req_id=%s remote=%s blocks=%d/%d" % (req, a.target, count, count)
                self.assertTrue(b.wait_for_log(line), b.log()[-4000:])
                summary = re.search(re.escape(line) + r".* total_ms=([0-9.]+)", b.log())
                sys.stderr.write("\nlong prefix: %d layers x %d blocks fetched in %s ms (ready after %.2f s)\n"
                                 % (layers, count, summary.group(1), out["ready_secs"]))
                self.assertEqual(metric(b, "nimbra_rdma_fetch_total", 'status="ok"'), 1)
                a.kill()
                b.kill()

    def test_a_prefix_that_takes_three_requests_is_fetched_byte_exact(self):
        # B sizes every request for the longest hash asked: with a first hash
        # of 32 KiB, one answer within the 64 MiB limit describes 2034
        # blocks of 4 slots, so 4100 blocks take three requests; two such
        # fetches at once share B's one channel to A.
        layers, count, per_request = 4, 4100, 2034
        layout = (layers, 2 * count, 16)
        a = self.server(pool_size="32mb")
        self.save_on(a, "long-hash", count, layout=layout)
        for n in (1, 2):
            with self.subTest(fetches=n):
                b = self.server(pool_size="32mb")
                seen = len(a.log())
                outs = self.fetch_together(b, "long-hash", count, "three-%d" % n, n, layout=layout)
                for i, out in enumerate(outs):
                    self.assertEqual(out["outcomes"], ["loading", "ready"], out)
                    self.assertEqual(out["hit_blocks"], count, out)
                    self.assertEqual(out["load_state"], 1, out)
                    self.assertEqual(out["mismatched_blocks"], 0, out)
                    self.assertTrue(b.wait_for_log("RDMA fetch summary: req_id=req-three-%d-%d remote=%s blocks=%d/%d"
                                                   % (n, i, a.target, count, count)), b.log()[-4000:])
                asked = [int(k) for k in re.findall(r"query_blocks_for_transfer: namespace=e2e requested=(\d+) "
                                                    r"found=\1", a.log()[seen:])]
                self.assertGreaterEqual(len(asked), 3 * n, asked)
                self.assertEqual(sum(asked), n * count, asked)
                self.assertLessEqual(max(asked), per_request, asked)
                self.assertEqual(metric(b, "nimbra_rdma_fetch_total", 'status="ok"'), n)
                sys.stderr.write("\n%d fetch(es) of three requests: %s blocks, ready after %s s\n"
                                 % (n, asked, [out["ready_secs"] for out in outs]))
                b.kill()

    def test_two_large_answers_from_one_peer_at_once(self):
        # Every hash of 8 KiB: A's answer for 1900 blocks is about 15 MiB,
        # and two such answers arrive on B's one channel to A at once,
        # within the quota of peer channels. (The MetaServer takes the long
        # hashes the servers send it.) Larger answers take seconds each on
        # loopback, and on a loaded host more than the query's 10 s.
        count = 1900
        layout = (1, 2 * count, 16)
        self.meta.stop()
        self.meta = ScriptedMetaServer().start(max_receive=-1)
        a = self.server(pool_size="32mb")
        self.save_on(a, "wide-hash", count, layout=layout)
        b = self.server(pool_size="32mb")
        outs = self.fetch_together(b, "wide-hash", count, "wide", 2, layout=layout)
        for out in outs:
            self.assertEqual(out["outcomes"], ["loading", "ready"], out)
            self.assertEqual(out["hit_blocks"], count, out)
            self.assertEqual(out["load_state"], 1, out)
            self.assertEqual(out["mismatched_blocks"], 0, out)
        asked = [int(k) for k in re.findall(r"query_blocks_for_transfer: namespace=e2e requested=(\d+) found=\1",
                                            a.log())]
        self.assertEqual(asked, [count, count], "one answer each")
        self.assertEqual(metric(b, "nimbra_rdma_fetch_total", 'status="ok"'), 2)
        sys.stderr.write("\ntwo answers of about %d MiB at once: ready after %s s\n"
                         % (count * 8 // 1024, [out["ready_secs"] for out in outs]))

    def test_a_prefix_that_repeats_a_block_is_fetched_whole(self):
        a = self.server()
        b = self.server()
        layout = (4, 16, 4096)
        self.save_on(a, "repeat", 5, layout=layout)
        prefix = [0, 1, 0, 2, 1, 0]
        out = run_remote_worker("fetch", b.target, "reader", "repeat", len(prefix), "req-repeat", 1, layout=layout,
                                env={"NIMBO_E2E_PREFIX": ",".join(str(n) for n in prefix)})
        self.assertEqual(out["outcomes"], ["loading", "ready"], out)
        self.assertEqual(out["hit_blocks"], len(prefix), out)
        self.assertEqual(out["load_state"], 1, out)
        self.assertEqual(out["mismatched_blocks"], 0, out)
        # Each block is asked for, locked and read once.
        self.assertTrue(a.wait_for_log("query_blocks_for_transfer: namespace=e2e requested=3 found=3"),
                        a.log()[-3000:])
        self.assertTrue(b.wait_for_log("RDMA fetch summary: req_id=req-repeat remote=%s blocks=3/3" % a.target),
                        b.log()[-3000:])
        self.assertNotIn("Remote reply from", b.log())
        self.assertEqual(metric(b, "nimbra_rdma_fetch_total", 'status="ok"'), 1)
        # A whole fetch is not a short one: the same request asking two more
        # blocks that A holds still goes to A for them.
        self.assertNotIn("fewer blocks than expected", b.log())
        longer = prefix + [3, 4]
        out = run_remote_worker("fetch", b.target, "reader-2", "repeat", len(longer), "req-repeat", 1, layout=layout,
                                env={"NIMBO_E2E_PREFIX": ",".join(str(n) for n in longer)})
        self.assertEqual(out["hit_blocks"], len(longer), out)
        self.assertEqual(out["load_state"], 1, out)
        self.assertEqual(out["mismatched_blocks"], 0, out)
        self.assertTrue(a.wait_for_log("query_blocks_for_transfer: namespace=e2e requested=2 found=2"),
                        a.log()[-3000:])

    def test_three_fetches_from_one_peer_at_once(self):
        # Long prefixes: 3000 blocks of 64 layers, whose three answers (each
        # past 3 MiB) arrive on B's one channel to A at once; each fetch
        # needs 6 MiB of B's 64 MiB pool, so all three complete.
        # Beyond B's pool: each fetch needs 37.5 MiB of B's 80 MiB pool (its
        # limit is half of it): two fit, the third cannot get memory while
        # they hold theirs, and ends alone.
        cases = [("long prefixes", (64, 3000, 16), "32mb", "64mb", True),
                 ("beyond B's pool", (16, 600, 2048), "64mb", "80mb", False)]
        for name, (layers, count, block_bytes), a_pool, b_pool, all_fit in cases:
            with self.subTest(name):
                layout = (layers, 2 * count, block_bytes)
                a = self.server(pool_size=a_pool)
                b = self.server(pool_size=b_pool)
                seed = "crowd-%d" % layers
                self.save_on(a, seed, count, layout=layout)
                outs = self.fetch_together(b, seed, count, seed, 3, layout=layout)
                log = b.log()
                self.assertEqual("failed to allocate slab" in log, not all_fit, "the fetches needed more than B's pool")
                self.assertNotIn("no connection for remote addr", log)
                for out in outs:
                    self.assertEqual(out["outcomes"][-1], "ready", out)
                    if out["hit_blocks"] > 0:
                        self.assertEqual(out["load_state"], 1, out)
                        self.assertEqual(out["mismatched_blocks"], 0, out)
                hits = [out["hit_blocks"] for out in outs]
                self.assertEqual(metric(b, "nimbra_rdma_fetch_total"), 3)
                if all_fit:
                    self.assertEqual(hits, [count] * 3)
                    self.assertEqual(metric(b, "nimbra_rdma_fetch_total", 'status="ok"'), 3)
                else:
                    self.assertGreaterEqual(hits.count(count), 2, "the fetches that got memory completed: %s" % hits)
                    self.assertGreaterEqual(metric(b, "nimbra_rdma_fetch_total", 'status="error"'), 1)
                self.assertEqual(b.http_get("/health"), (200, "ok"))
                sys.stderr.write("\nthree fetches at once, %s: %s of %d blocks\n" % (name, hits, count))
                a.kill()
                b.kill()

    def test_a_prefix_longer_than_the_fetch_limit_is_fetched_up_to_it_then_the_rest(self):
        # B's fetch may take half of its 2 MiB pool: 32 blocks of 4 layers x
        # 2 x 4096 bytes. A is asked for (and locks) those only. The pool
        # holds all 40.
        a = self.server()
        b = self.server(pool_size="2mb")
        layout = (4, 80, 4096)
        self.save_on(a, "capped", 40, layout=layout)
        out = run_remote_worker("fetch", b.target, "reader", "capped", 40, "req-capped", 1, layout=layout)
        self.assertEqual(out["hit_blocks"], 32, out)
        self.assertEqual(out["load_state"], 1, out)
        self.assertEqual(out["mismatched_blocks"], 0, out)
        self.assertTrue(a.wait_for_log("query_blocks_for_transfer: namespace=e2e requested=32 found=32"),
                        a.log()[-3000:])
        self.assertNotIn("requested=40", a.log())
        self.assertTrue(b.wait_for_log("RDMA fetch summary: req_id=req-capped remote=%s blocks=32/40" % a.target))
        # The fetch brought all it planned: it is not short, so the same
        # request's next query fetches the rest from A.
        self.assertNotIn("fewer blocks than expected", b.log())
        out = run_remote_worker("fetch", b.target, "reader-2", "capped", 40, "req-capped", 1, layout=layout)
        self.assertEqual(out["outcomes"], ["loading", "ready"], out)
        self.assertEqual(out["hit_blocks"], 40, out)
        self.assertEqual(out["load_state"], 1, out)
        self.assertEqual(out["mismatched_blocks"], 0, out)
        self.assertTrue(a.wait_for_log("query_blocks_for_transfer: namespace=e2e requested=8 found=8"),
                        a.log()[-3000:])
        self.assertEqual(metric(b, "nimbra_rdma_fetch_total", 'status="ok"'), 2)

    def test_blocks_saved_on_a_are_fetched_by_b_and_load_byte_exact(self):
        a = self.server()
        b = self.server()
        self.save_on(a, "shared", 4)
        out = run_remote_worker("fetch", b.target, "reader", "shared", 4, "req-remote-1", 1)
        self.assertEqual(out["outcomes"], ["loading", "ready"], out)
        self.assertEqual(out["hit_blocks"], 4, out)
        self.assertEqual(out["load_state"], 1, out)
        self.assertEqual(out["mismatched_blocks"], 0, out)
        self.assertTrue(b.wait_for_log("RDMA fetch summary: req_id=req-remote-1 remote=%s blocks=4/4" % a.target),
                        b.log()[-4000:])
        self.assertIn("RDMA fetch stages: req_id=req-remote-1", b.log())
        self.assertEqual(metric(b, "nimbra_rdma_fetch_total", 'status="ok"'), 1)
        self.assertGreater(metric(b, "nimbra_rdma_fetch_bytes_total", 'status="ok"'), 0)
        self.assertEqual(metric(b, "nimbra_cache_tier_block_requests_total", 'tier="rdma"'), 4)
        self.assertTrue(a.wait_for_log("query_blocks_for_transfer: namespace=e2e requested=4 found=4"))

    def test_a_killed_while_b_fetches_gives_an_error_and_a_later_miss(self):
        # A's lock lasts 12 s, so B waits at most 6 s for its reads; B's NIC
        # holds every completion, so the reads are in flight when A dies.
        a = self.server(extra=["--transfer-lock-timeout-secs", "12"])
        b = self.server(env={"NIMBRA_EMU_RDMA_STALL": "1"})
        self.save_on(a, "doomed", 4)
        result = {}

        def fetch():
            result.update(run_remote_worker("fetch", b.target, "reader", "doomed", 4, "req-doomed", 0))

        t = threading.Thread(target=fetch)
        t.start()
        self.assertTrue(a.wait_for_log("query_blocks_for_transfer: namespace=e2e requested=4 found=4"))
        a.proc.send_signal(signal.SIGKILL)
        a.proc.wait()
        t.join(timeout=WORKER_TIMEOUT)
        self.assertFalse(t.is_alive())
        self.assertEqual(result["outcomes"], ["loading", "ready"], result)
        self.assertEqual(result["hit_blocks"], 0, result)
        self.assertIsNone(b.proc.poll(), "B is still running")
        # The kill meets B's query (which fails with gRPC's cause) or its
        # reads, whose wait ends by the limit derived from A's 12 s lock.
        line = self.one_line(b, r"(Remote query to|RDMA transfer from) %s failed: " % re.escape(a.target))
        self.assertRegex(line, r" WARN .*(Remote query to \S+ failed: QueryBlocksForTransfer RPC failed: .+|"
                               r"RDMA transfer from \S+ failed: RDMA transfer timed out)")
        sys.stderr.write("\nA killed while B fetches: %s\n" % line.split(" failed: ", 1)[1])
        self.assertEqual(metric(b, "nimbra_rdma_fetch_total", 'status="error"'), 1)
        # The same request id again: the remote tier is skipped, a plain miss.
        again = run_remote_worker("fetch", b.target, "reader2", "doomed", 4, "req-doomed", 0)
        self.assertEqual(again["outcomes"][-1], "ready", again)
        self.assertEqual(again["hit_blocks"], 0, again)
        self.assertEqual(b.http_get("/health"), (200, "ok"))

    def test_a_hostile_peer_changes_nothing_and_crashes_nothing(self):
        a, b, hostile = self.behind_a_hostile_peer("bait", 4)

        def reordered(r):
            blocks = list(r.blocks)
            del r.blocks[:]
            r.blocks.extend(reversed(blocks))
            return r

        def unasked(r):
            r.blocks[0].block_hash = b"never asked for!"
            return r

        def oversized(r):
            for blk in r.blocks:
                for s in blk.slots:
                    s.k_size = 1 << 40
            return r

        def null_pointers(r):
            r.blocks[0].slots[0].k_ptr = 0
            return r

        def failing_status(r):
            r.status.ok = False
            r.status.message = "refused by script"
            return r

        def foreign_address(r):
            r.blocks[0].slots[0].k_ptr = 0x10
            return r

        def status_with_a_newline(r):
            r.status.ok = False
            r.status.message = "refused\n" + FORGED
            return r

        cases = [("reordered", reordered, "lists a block that was not asked"),
                 ("unasked", unasked, "lists a block that was not asked"),
                 ("oversized", oversized, "needs more than the fetch limit"),
                 ("null pointers", null_pointers, "remote K ptr is null"),
                 ("failing status", failing_status, "remote returned error: refused by script"),
                 ("foreign address", foreign_address, "RDMA transfer from"),
                 ("status with a newline", status_with_a_newline, "remote returned error: refused\\n" + FORGED)]
        used_before = metric(b, "nimbra_pool_used_bytes")
        for i, (name, rewrite, line) in enumerate(cases):
            with self.subTest(name):
                hostile.rewrite = rewrite
                out = run_remote_worker("fetch", b.target, "victim-%d" % i, "bait", 4, "req-hostile-%d" % i, 1)
                self.assertEqual(out["outcomes"][-1], "ready", out)
                self.assertEqual(out["hit_blocks"], 0, out)
                self.assertTrue(b.wait_for_log(line), b.log()[-3000:])
                self.assertIsNone(b.proc.poll(), "B survived")
        self.assertEqual(b.http_get("/health"), (200, "ok"))
        deadline = time.monotonic() + 30
        while metric(b, "nimbra_pool_used_bytes") != used_before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(metric(b, "nimbra_pool_used_bytes"), used_before, "nothing was kept")
        self.assertEqual(metric(b, "nimbra_rdma_fetch_total", 'status="ok"'), 3, "what is read is read in order")
        self.assertEqual(b.forged_or_long_lines(FORGED), [])

    def test_metaserver_nodes_of_a_megabyte_or_with_a_newline_are_dropped_with_a_short_warning(self):
        b = self.server()
        huge_ipv6 = "[" + "f" * (1 << 20) + "::1]:50055"
        self.meta.craft_nodes([(huge_ipv6, 4), ("10.0.0.9:1\n" + FORGED, 4)])
        out = run_remote_worker("fetch", b.target, "dropper", "nowhere", 4, "req-dropped", 0)
        self.assertEqual(out["outcomes"][-1], "ready", out)
        self.assertEqual(out["hit_blocks"], 0, out)
        warning = "Ignoring 2 MetaServer node(s): not a host:port address (the first: \"[fff"
        self.assertTrue(b.wait_for_log(warning), b.log()[-3000:])
        log = b.log()
        lines = [line for line in log.split("\n") if "MetaServer node(s)" in line]
        self.assertGreaterEqual(len(lines), 1)
        for line in lines:
            self.assertIn(warning, line)
            self.assertIn("(truncated, %d bytes)\")" % len(huge_ipv6), line)
        self.assertNotIn("RDMA connect to", log)
        self.assertNotIn("handshake aborted", log)
        self.assertEqual(b.forged_or_long_lines(FORGED), [])

    def test_peers_where_nothing_listens_fail_with_the_cause_and_leave_no_threads_or_descriptors(self):
        # Each answer of the MetaServer names a peer B has not dialled,
        # 127.0.0.N on a port bound and never listened on: every connection
        # is refused. B keeps a client per peer it was named.
        closed = refusing_port()
        self.addCleanup(closed.close)
        port = closed.getsockname()[1]
        names = ["127.0.0.%d:%d" % (n, port) for n in range(1, 202)]
        named = iter(names)
        self.meta.answer = lambda request: pb.QueryPrefixBlocksResponse(
            nodes=[pb.NodePrefixResult(node=next(named), prefix_len=len(request.block_hashes))])
        b = self.server()

        def dial(req_id, count):
            out = run_remote_worker("fetch", b.target, "dialer", "nowhere", 4, req_id, 0,
                                    env={"NIMBO_E2E_REPEAT": str(count)})
            self.assertEqual(out["hits"], [0] * count, out)

        # The first: its line gives gRPC's own cause, with the address dialled.
        dial("req-refused", 1)
        failed = "RDMA connect to %s failed: RdmaHandshake RPC failed: " % names[0]
        self.assertTrue(b.wait_for_log(failed), b.log()[-3000:])
        [line] = [line for line in b.log().split("\n") if failed in line]
        cause = line.split(failed, 1)[1]
        sys.stderr.write("\na peer where nothing listens: %s\n" % cause)
        self.assertIn("Connection refused", cause)
        self.assertIn(names[0], cause)
        self.assertIn(" WARN ", line)

        # 200 more: a thread or a descriptor kept per peer would show 200.
        before = threads_and_descriptors(b)
        dial("req-refused-more", 200)
        after = threads_and_descriptors(b)
        sys.stderr.write("\n200 peers where nothing listens: B's threads %d -> %d, descriptors %d -> %d\n"
                         % (before[0], after[0], before[1], after[1]))
        dialled = set(re.findall(r"RDMA connect to (\S+) failed: RdmaHandshake RPC failed: ", b.log()))
        self.assertEqual(dialled, set(names))
        self.assertEqual(metric(b, "nimbra_rdma_fetch_total", 'status="error"'), len(names))
        self.assertLessEqual(after[0] - before[0], 25, "B's threads: %d, then %d" % (before[0], after[0]))
        self.assertLessEqual(after[1] - before[1], 25, "B's descriptors: %d, then %d" % (before[1], after[1]))
        self.assertEqual(b.forged_or_long_lines(FORGED), [])
        self.assert_healthy(b)

    def test_a_reply_longer_than_the_answer_asked_is_refused_before_it_is_decoded(self):
        # B accepts as the answer to 4 blocks of 4 slots with 16-byte hashes
        # no more than their records at their widest and the reply's overhead.
        a, b, hostile = self.behind_a_hostile_peer("flood", 4)
        limit = 4 * (12 + 16 + 4 * 52) + 4096

        before = b.memory_kib("VmHWM")
        # 60 MiB, within the message limit, each slot a record when decoded.
        hostile.rewrite = lambda r: with_a_fifth_block(r, 30 << 20)
        out = run_remote_worker("fetch", b.target, "victim", "flood", 4, "req-flood", 1)
        self.assertEqual(out["outcomes"], ["loading", "ready"], out)
        self.assertEqual(out["hit_blocks"], 0, out)
        failed = "Remote query to %s failed: QueryBlocksForTransfer RPC failed: " % hostile.target
        line = self.one_line(b, re.escape(failed))
        grown = b.memory_kib("VmHWM") - before
        sys.stderr.write("\nflooded reply: B's peak resident memory grew by %d MiB\n" % (grown >> 10))
        self.assertLess(grown, memory_bound_kib(256 << 10), "B's peak memory grew by %d KiB" % grown)
        # Refused by its length before it is decoded; on a host too loaded
        # for the 60 MiB to arrive within the query's time, by that limit.
        if failed + "no reply within the time limit" in line:
            sys.stderr.write("flooded reply: the query's time ran out first\n")
        else:
            self.assertIn(failed + "Operation was attempted past the valid range: Error, decoded message length too "
                          "large: found ", line)
            self.assertIn("bytes, the limit is: %d bytes" % limit, line)
        self.assertEqual(b.http_get("/health"), (200, "ok"))
        self.assertEqual(metric(b, "nimbra_rdma_fetch_total", 'status="error"'), 1)

        self.assert_an_honest_answer_loads_byte_exact(b, hostile, "flood")

    def test_a_reply_past_the_channels_limit_fails_its_query_within_its_quota(self):
        # A client channel takes no message longer than its limit (64 MiB
        # from a peer, 4 MiB from the MetaServer) and holds no more than its
        # quota: the channels to peers draw from one quota of the process
        # (256 MiB), the MetaServer's from its own (8 MiB). A 400 MiB reply
        # fails its query while B holds a fraction of it, and so do four
        # from four peers at once. Each reply is a run of empty records (a
        # slot, a node), the most that a decoder would make of its bytes.
        a, b, hostile = self.behind_a_hostile_peer("deluge", 4)
        flood = 400 << 20

        # Each reply is made before it is asked for, well within the query's
        # time; the MetaServer names each peer once.
        def from_peers(peers):
            reply = with_a_fifth_block(pb.QueryBlocksForTransferResponse(), flood // 2)
            for peer in peers:
                peer.rewrite = lambda r: reply
            named = iter(peers)
            self.meta.answer = lambda request: pb.QueryPrefixBlocksResponse(
                nodes=[pb.NodePrefixResult(node=next(named).target, prefix_len=len(request.block_hashes))])
            return ["Remote query to %s failed: QueryBlocksForTransfer RPC failed: " % peer.target for peer in peers]

        def from_the_metaserver(_):
            nodes = b"\x0a\x00" * (flood // 2)
            self.meta.answer = lambda request: nodes
            return ["MetaServer query failed for remote fetch: RPC failed: MetaServer query failed: "]

        # B's peak may grow by the quota and what gRPC keeps besides. Each of
        # the four peers is in front of a server of its own, as a server
        # refuses a handshake from B while another of B's is under way.
        four = [self.hostile_peer(self.server(pool_size="2mb")) for _ in range(4)]
        cases = [("from a peer", from_peers, [hostile], 512 << 10),
                 ("from four peers at once", from_peers, four, 512 << 10),
                 ("from the MetaServer", from_the_metaserver, [], 64 << 10)]
        for i, (name, flood_it, peers, most) in enumerate(cases):
            with self.subTest(name):
                failed = flood_it(peers)
                reset_peak(b)
                before = b.memory_kib("VmRSS")
                outs = self.fetch_together(b, "deluge", 4, "deluge-%d" % i, len(failed))
                for peer in peers:
                    peer.rewrite = lambda r: r
                self.meta.answer = None
                for out in outs:
                    self.assertEqual(out["outcomes"], ["loading", "ready"], out)
                    self.assertEqual(out["hit_blocks"], 0, out)
                lines = [self.one_line(b, re.escape(text)) for text in failed]
                grown = b.memory_kib("VmHWM") - before
                sys.stderr.write("\nreply of 400 MiB %s: B's peak resident memory grew by %d MiB\n"
                                 % (name, grown >> 10))
                self.assertLess(grown, memory_bound_kib(most), "B's peak memory grew by %d KiB" % grown)
                for line in lines:
                    self.assertIn(" WARN ", line)
                    # Ended by the quota; or, when the reply waits for memory
                    # that other replies hold, or on a host too loaded for
                    # the flood to arrive in time, by the query's time limit
                    # (which bounds what B holds all the same).
                    if "no reply within" in line:
                        sys.stderr.write("reply of 400 MiB %s: the query's time ran out first\n" % name)
                    else:
                        self.assertIn("Buffers full", line)
                self.assertEqual(b.forged_or_long_lines(FORGED), [])
                self.assert_healthy(b)
        # Only the peers' answers were fetches.
        self.assertEqual(metric(b, "nimbra_rdma_fetch_total", 'status="error"'), 5)
        self.assertEqual(metric(b, "nimbra_rdma_fetch_total", 'status="ok"'), 0)

        # A fetch straight from A loads byte exact, once B's channel to the
        # MetaServer takes calls again after its flood.
        self.meta.craft_nodes(None)
        req = self.fetch_until_it_hits(b, "deluge", 4, "req-honest")
        self.assertTrue(b.wait_for_log("RDMA fetch summary: req_id=%s remote=%s blocks=4/4" % (req, a.target)),
                        b.log()[-3000:])
        self.assertEqual(metric(b, "nimbra_rdma_fetch_total", 'status="ok"'), 1)

    def test_short_slots_from_a_peer_are_not_fetched(self):
        a, b, hostile = self.behind_a_hostile_peer("short", 2)

        def shorten(first):
            def rewrite(r):
                for blk in r.blocks[first:]:
                    for s in blk.slots:
                        s.k_size //= 2
                return r
            return rewrite

        used_before = metric(b, "nimbra_pool_used_bytes")
        hostile.rewrite = shorten(0)
        out = run_remote_worker("fetch", b.target, "victim", "short", 2, "req-short", 1)
        self.assertEqual(out["outcomes"], ["loading", "ready"], out)
        self.assertEqual(out["hit_blocks"], 0, "no block of another layout is taken")
        self.assertTrue(b.wait_for_log("Remote reply from %s lists a block of another layout (block 0 of 2: slot 0: "
                                       "K of 2048 bytes where 4096 are expected); reading the 0 before it"
                                       % hostile.target), b.log()[-3000:])
        self.assertEqual(metric(b, "nimbra_pool_used_bytes"), used_before, "nothing was kept")
        deadline = time.monotonic() + 30
        while not hostile.released and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(hostile.released, "the peer's lock was released")

        # Only the second block is short: the first is taken and loads.
        hostile.rewrite = shorten(1)
        out = run_remote_worker("fetch", b.target, "victim-2", "short", 2, "req-short-2", 1)
        self.assertEqual(out["hit_blocks"], 1, out)
        self.assertEqual(out["load_state"], 1, out)
        self.assertEqual(out["mismatched_blocks"], 0, out)

        # An honest answer later gives both blocks, which load byte exact.
        hostile.rewrite = lambda r: r
        out = run_remote_worker("fetch", b.target, "victim-3", "short", 2, "req-honest", 1)
        self.assertEqual(out["hit_blocks"], 2, out)
        self.assertEqual(out["load_state"], 1, out)
        self.assertEqual(out["mismatched_blocks"], 0, out)
        self.assertIsNone(b.proc.poll())

    def test_workers_of_two_layouts_in_one_namespace_do_not_take_each_others_blocks(self):
        a = self.server()
        b = self.server()
        self.save_on(a, "layout", 4)
        cases = [("other block size", (4, 8, 2048), "slot 0: K of 4096 bytes where 2048 are expected"),
                 ("other layer count", (2, 8, 4096), "4 slots where 2 are expected")]
        for i, (name, layout, reason) in enumerate(cases):
            with self.subTest(name):
                out = run_remote_worker("fetch", b.target, "reader-%d" % i, "layout", 4, "req-layout-%d" % i, 1,
                                        layout=layout)
                self.assertEqual(out["outcomes"], ["loading", "ready"], out)
                self.assertEqual(out["hit_blocks"], 0, out)
                self.assertTrue(b.wait_for_log("lists a block of another layout (block 0 of 4: %s)" % reason),
                                b.log()[-3000:])
        # B holds none of them: a reader of A's own layout still fetches all four.
        out = run_remote_worker("fetch", b.target, "reader-same", "layout", 4, "req-layout-same", 1)
        self.assertEqual(out["hit_blocks"], 4, out)
        self.assertEqual(out["mismatched_blocks"], 0, out)


if __name__ == "__main__":
    unittest.main()
