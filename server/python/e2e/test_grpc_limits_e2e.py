"""The server's gRPC port against clients that push at its limits, through
the real process: a message whose prefix promises far more than comes, a
message in 1-byte DATA frames, honest messages near the size limit beside
busy workers, and header values that hold a newline. And the harness's
readiness check, which these tests (and every other) rely on to talk to the
server they started.

Memory is read from the server's /proc status; figures that are recorded
but not held to a bound are printed to standard error ("limits: ...")."""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import grpc

import harness
import nimbra_pb2 as pb
from harness import ServerProcess, run_worker
from nimbo_client import EngineClient

MiB = 1 << 20
# The server's gRPC memory quota (kServerMemoryQuota).
QUOTA = 1 << 30
SAVE = "/nimbra.Engine/Save"
HEALTH = "/nimbra.Engine/Health"
# A log line that a client would forge with a newline.
FORGED = "2024-01-01T00:00:00Z ERROR nimbra: forged by a client"
# A line as gRPC's own default logger writes it ("E1218 08:15:53.730347 ...").
GRPC_NATIVE_LINE = re.compile(r"^[DIEW]\d{4} \d\d:\d\d:\d\d")


# Health calls that may be cut (their connection closed, or the call reset)
# while a test pushes the quota past its bound: gRPC reclaims from every
# connection, the pulse's among them.
PULSE_CUT_MOST = 3


def record(text):
    print("limits: " + text, file=sys.stderr, flush=True)


def failed(outcome):
    """Whether a call's outcome (http2_peer) is a failure the server
    answered with: a reset, a connection ended, or a non-zero grpc-status."""
    return outcome is not None and (outcome[0] in ("reset", "goaway", "closed") or
                                    outcome[0] == "status" and outcome[1] != "0")


def http2_peer():
    """The raw HTTP/2 client (python3-h2), imported by the tests that use it."""
    import http2_peer as peer
    return peer


class Pulse:
    """Health calls one after another, from a thread and a channel of their
    own, while the test does something else; every answer is kept.

    While its memory quota is under pressure, gRPC closes the server's idle
    connections (GOAWAY, "Buffers full") and resets calls of any connection
    (RST_STREAM ENHANCE_YOUR_CALM); a call that meets either fails with
    UNAVAILABLE or that reset and is made once more, as a client does. The
    answer of that second call is the one kept; every such failure is
    counted (`cut`), for the tests to bound."""

    def __init__(self, target):
        self.client = EngineClient(target, timeout=30)
        self.answers = []
        self.cut = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop.is_set():
            answer = health(self.client)
            if cut_by_the_quota(answer):
                self.cut += 1
                answer = health(self.client)
                if cut_by_the_quota(answer):
                    self.cut += 1
            self.answers.append(answer)
            self.stop.wait(0.2)

    def __str__(self):
        return "%d Health calls, %d cut by the quota" % (len(self.answers), self.cut)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.client.close()


def start_busy_worker(target, instance):
    """busy_worker.py in its own process, once it is ready."""
    proc = subprocess.Popen([sys.executable, os.path.join(harness.HERE, "busy_worker.py"), target, instance],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if line != "ready":
        proc.kill()
        raise RuntimeError("busy worker %s did not get ready: %r %s" % (instance, line, proc.stderr.read()))
    return proc


def stop_busy_worker(proc, timeout=300):
    """Tells a busy worker to stop; what it saw."""
    out, err = proc.communicate("", timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError("busy worker failed (%d):\n%s%s" % (proc.returncode, out, err))
    return json.loads(out.strip().splitlines()[-1])


def cut_by_the_quota(answer):
    return answer.startswith("UNAVAILABLE") or answer == "RESOURCE_EXHAUSTED: Received RST_STREAM with error code 11"


def health(client):
    try:
        return "OK" if client.health().status.ok else "not ok"
    except grpc.RpcError as e:
        return "%s: %s" % (e.code().name, e.details())


class LimitsTest(unittest.TestCase):

    def start_server(self):
        server = ServerProcess(log_level="info").start()
        self.addCleanup(server.kill)
        return server

    def assert_healthy_and_serving(self, server, pulse, instance):
        """The Health calls during the load all answered (a few met their
        connection closing or were reset, and were made again), one answers now, and an
        honest worker's save and load round trip is byte-exact."""
        self.assertTrue(pulse.answers)
        self.assertEqual(sorted(set(pulse.answers)), ["OK"], pulse.answers)
        self.assertLessEqual(pulse.cut, PULSE_CUT_MOST, str(pulse))
        with EngineClient(server.target, timeout=30) as client:
            self.assertEqual(health(client), "OK")
        out = run_worker("roundtrip", server.target, instance)
        self.assertEqual((out["save"], out["hit_blocks"], out["load_state"], out["mismatched_blocks"]),
                         (True, 4, 1, 0), out)

    def test_a_message_promising_1_gib_fails_in_bounded_memory(self):
        # The prefix declares 1 GiB; more than the quota follows (unless the
        # server ends the call first), in 16 KiB frames as its windows allow.
        peer_module = http2_peer()
        for what, streams, each in [("one stream", 1, 1200 * MiB), ("four streams on one connection", 4, 800 * MiB)]:
            with self.subTest(what):
                body = peer_module.grpc_prefix(1 << 30) + bytes(each)
                server = self.start_server()
                before = server.memory_kib("VmRSS")
                peer = peer_module.GrpcPeer(server.target)
                try:
                    with Pulse(server.target) as pulse:
                        sids = [peer.open(SAVE) for _ in range(streams)]
                        with concurrent.futures.ThreadPoolExecutor(streams) as pool:
                            sent = list(pool.map(lambda sid: peer.send(sid, body), sids))
                        # A stream that sent all it had waits for the rest
                        # it promised: it ends only if the quota needs it.
                        outcomes = [peer.wait_outcome(sid, 5 if n == len(body) else 60)
                                    for sid, n in zip(sids, sent)]
                finally:
                    peer.close()
                del body
                growth = server.memory_kib("VmHWM") - before
                left, back_after = self.wait_for_memory_back(server, before)
                record("1 GiB promised, %s: sent %s MiB, outcomes %s, peak RSS growth %d MiB, %d MiB above the "
                       "start %.1f s after; %s" % (what, [n // MiB for n in sent], outcomes, growth // 1024,
                                                    left // 1024, back_after, pulse))
                # More than the quota was sent: a call was reset, and any
                # other still waits within the quota.
                self.assertTrue(any(failed(o) for o in outcomes), outcomes)
                self.assertTrue(all(o is None or failed(o) for o in outcomes), outcomes)
                self.assertLessEqual(growth, harness.memory_bound_kib(QUOTA * 3 // 2 // 1024))
                self.assertLessEqual(left, harness.memory_bound_kib(128 * 1024))
                self.assert_healthy_and_serving(server, pulse, "after-promise-%d" % streams)
                server.stop_cleanly()

    def wait_for_memory_back(self, server, before, within=45):
        """Waits until the server's RSS is within 128 MiB of `before`; its
        growth then (KiB) and the seconds it took. Freed memory goes back to
        the system a while after the calls end."""
        start = time.monotonic()
        while (time.monotonic() - start < within and
               server.memory_kib("VmRSS") - before > harness.memory_bound_kib(128 * 1024)):
            time.sleep(0.5)
        return server.memory_kib("VmRSS") - before, time.monotonic() - start

    def test_messages_in_one_byte_frames_leave_no_memory_behind(self):
        one_byte_frames = http2_peer().OneByteFrames
        server = self.start_server()
        before = server.memory_kib("VmRSS")
        with Pulse(server.target) as pulse, concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda _: one_byte_frames(server.target, SAVE, 16 * MiB).run(), range(4)))
        growth = server.memory_kib("VmHWM") - before
        left, back_after = self.wait_for_memory_back(server, before)
        record("16 MiB in 1-byte frames on 4 connections: sent %s MiB, outcomes %s, peak RSS growth %d MiB, "
               "%d MiB above the start %.1f s after; %s" % ([n // MiB for n, _ in results], [o for _, o in results],
                                                             growth // 1024, left // 1024, back_after, pulse))
        self.assertLessEqual(left, harness.memory_bound_kib(128 * 1024))
        self.assert_healthy_and_serving(server, pulse, "after-one-byte-frames")
        server.stop_cleanly()

    def test_busy_workers_keep_their_sessions_beside_large_saves(self):
        # Sixteen workers, each a process with its own connection and an
        # open Session, save, query, load and check in a loop while eight
        # clients send a 60 MiB Save each at once. The server's
        # quota holds all of it: every large Save reaches the handler (which
        # refuses the unknown instance), no Session ends and no worker's
        # call fails.
        server = ServerProcess(log_level="info", pool_size="128mb").start()
        self.addCleanup(server.kill)
        workers = [start_busy_worker(server.target, "busy-%d" % i) for i in range(16)]
        self.addCleanup(lambda: [w.kill() for w in workers])
        saves = [pb.SaveLayer(layer_name="model.layers.0.self_attn", block_ids=list(range(60)),
                              block_hashes=[bytes([i]) * MiB for i in range(60)])]

        def large_save(_):
            with EngineClient(server.target, timeout=300) as client:
                try:
                    client.save(instance_id="no-such-instance", tp_rank=0, device_id=0, saves=saves)
                    return "OK"
                except grpc.RpcError as e:
                    return e.code().name

        before = server.memory_kib("VmRSS")
        with Pulse(server.target) as pulse, concurrent.futures.ThreadPoolExecutor(8) as pool:
            statuses = list(pool.map(large_save, range(8)))
        growth = server.memory_kib("VmHWM") - before
        closed_before_stop = server.log().count("Session closed")
        outs = [stop_busy_worker(w) for w in workers]
        record("16 busy workers beside 8 Saves of 60 MiB: Saves %s, rounds %s, peak RSS growth %d MiB; %s"
               % (sorted(set(statuses)), [o["rounds"] for o in outs], growth // 1024, pulse))
        self.assertEqual(statuses, ["FAILED_PRECONDITION"] * 8)
        for out in outs:
            self.assertEqual((out["failure_count"], out["session_ended"]), (0, False), out)
            self.assertGreater(out["rounds"], 0, out)
        self.assertEqual(closed_before_stop, 0, server.log()[-4000:])
        self.assertEqual(pulse.cut, 0, str(pulse))
        self.assertEqual(sorted(set(pulse.answers)), ["OK"], pulse.answers)
        server.stop_cleanly()

    def test_an_honest_60_mib_save_reaches_the_handler(self):
        server = self.start_server()
        before = server.memory_kib("VmRSS")
        # 60 hashes of 1 MiB each: any bytes are a hash, and the message
        # stays under the 64 MiB limit each way.
        saves = [pb.SaveLayer(layer_name="model.layers.0.self_attn", block_ids=list(range(60)),
                              block_hashes=[bytes([i]) * MiB for i in range(60)])]
        request_bytes = pb.SaveRequest(instance_id="no-such-instance", saves=saves).ByteSize()
        with EngineClient(server.target, timeout=120) as client:
            try:
                client.save(instance_id="no-such-instance", tp_rank=0, device_id=0, saves=saves)
                status = ["OK", ""]
            except grpc.RpcError as e:
                status = [e.code().name, e.details()]
        growth = server.memory_kib("VmHWM") - before
        record("honest Save of %.1f MiB: %s, peak RSS growth %d MiB" % (request_bytes / MiB, status, growth // 1024))
        self.assertGreater(request_bytes, 60 * MiB)
        # The handler's own answer: the instance is unknown.
        self.assertEqual(status[0], "FAILED_PRECONDITION", status)
        self.assertIn("no-such-instance", status[1])

    def test_header_values_with_a_newline_stay_on_one_log_line(self):
        peer_module = http2_peer()
        server = self.start_server()
        # gRPC logs each of these values when it cannot parse it.
        headers = ["grpc-timeout", "grpc-encoding", "content-type", "te"]
        peer = peer_module.GrpcPeer(server.target)
        try:
            outcomes = []
            for name in headers:
                sid = peer.open(HEALTH, extra_headers=[(name, "1S\n" + FORGED)])
                peer.send(sid, peer_module.grpc_prefix(0), end_stream=True)
                outcomes.append(peer.wait_outcome(sid, 30))
        finally:
            peer.close()
        self.assertTrue(all(outcomes), outcomes)
        self.assertEqual(server.forged_or_long_lines(FORGED), [])
        # gRPC's records are the logger's lines, target "grpc", the forged
        # text inside them; none is in gRPC's own format on either stream.
        grpc_lines = [line for line in server.log().splitlines()
                      if re.match(r"^\S+\s+[A-Z]+ grpc: ", line) and "forged by a client" in line]
        self.assertEqual(len(grpc_lines), len(headers), server.log()[-4000:])
        for name, line in zip(headers, grpc_lines):
            self.assertIn(name, line)
            self.assertIn("\\n" + FORGED, line)
        native = [line for line in (server.log() + server.stderr()).splitlines() if GRPC_NATIVE_LINE.match(line)]
        self.assertEqual(native, [])
        with EngineClient(server.target, timeout=30) as client:
            self.assertEqual(health(client), "OK")


# A stand-in for a server that logs its gRPC address, serves /health, and
# only a while later gives up the gRPC port another process holds.
SLOW_TO_FAIL = r"""
import http.server, sys, threading, time
args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
host, port = args["--http-addr"].rsplit(":", 1)

class Health(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *_):
        pass

threading.Thread(target=http.server.HTTPServer((host, int(port)), Health).serve_forever, daemon=True).start()
print("NimboEngine gRPC server listening on " + args["--addr"], flush=True)
time.sleep(3)
print("Error: failed to bind gRPC server to %s: Address already in use" % args["--addr"], file=sys.stderr)
sys.exit(1)
"""


class ReadinessTest(unittest.TestCase):
    """A server is ready once its own process listens on its ports, not when
    some process answers there."""

    def test_a_server_is_ready_only_on_ports_it_holds_itself(self):
        first = ServerProcess().start()
        self.addCleanup(first.kill)
        slow = os.path.join(tempfile.mkdtemp(prefix="nimbo-e2e-"), "slow-to-fail")
        self.addCleanup(shutil.rmtree, os.path.dirname(slow))
        with open(slow, "w") as f:
            f.write("#!%s\n%s" % (sys.executable, SLOW_TO_FAIL))
        os.chmod(slow, 0o755)

        # Told to use the first server's port, while it answers there.
        for what, exe in [("the server", None), ("a server slow to give up the port", slow)]:
            with self.subTest(what):
                clash = ServerProcess(port=first.port, exe=exe)
                self.addCleanup(clash.kill)
                with self.assertRaises(RuntimeError) as raised:
                    clash.start()
                self.assertRegex(str(raised.exception), r"failed to bind gRPC server to .*Address already in use")

        # Handed the first server's port by the picker: it picks another.
        picker = harness.free_port
        picks = [first.port]
        with mock.patch.object(harness, "free_port", lambda: picks.pop() if picks else picker()):
            second = ServerProcess()
            self.addCleanup(second.kill)
            self.assertEqual(second.port, first.port)
            second.start()
        self.assertNotEqual(second.port, first.port)
        self.assertTrue(second.listens_on(second.port))
        self.assertFalse(second.listens_on(first.port))
        self.assertTrue(first.listens_on(first.port))
        for server in (first, second):
            with EngineClient(server.target, timeout=30) as client:
                self.assertEqual(health(client), "OK")
            server.stop_cleanly()


if __name__ == "__main__":
    unittest.main()
