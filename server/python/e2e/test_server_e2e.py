"""nimbo-engine-server end to end: the real executable on the emulated GPUs,
driven by inference-engine workers in their own processes (worker.py) and by
the Python client package."""

import concurrent.futures
import json
import os
import re
import signal
import subprocess
import sys
import unittest

import grpc

import nimbra_pb2 as pb
from nimbo_client import EngineClient, LoadStateRecord

from harness import ServerProcess, run_worker, server_exe, start_worker, stop_worker

INVALID = "INVALID_ARGUMENT"
PRECONDITION = "FAILED_PRECONDITION"
INTERNAL = "INTERNAL"
# A log line that a client would forge with a newline.
FORGED = "2024-01-01T00:00:00.000000Z ERROR nimbra: forged"


def status_of(call):
    try:
        call()
        return [grpc.StatusCode.OK.name, ""]
    except grpc.RpcError as e:
        return [e.code().name, e.details()]


def registration(**overrides):
    fields = dict(instance_id="bad", namespace="ns", tp_rank=0, tp_size=1, world_size=1, device_id=0,
                  num_layers=4, layer_names=["a"], wrapper_bytes=[b"x"], layer_ids=[0], num_blocks=[1],
                  bytes_per_block=[512], kv_stride_bytes=[0], segments=[1])
    fields.update(overrides)
    return fields


class ServingTest(unittest.TestCase):
    """One server for the tests of the serving process."""

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess().start()
        cls.client = EngineClient(cls.server.target, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.server.stop_cleanly()

    def instances(self):
        status, body, _ = self.server.http("GET", "/instances")
        self.assertEqual(status, 200)
        return json.loads(body)["instances"]

    def test_register_save_query_load_release_unregister(self):
        out = run_worker("roundtrip", self.server.target, "rt-0")
        self.assertEqual(out["register"], True)
        self.assertEqual(out["save"], True)
        self.assertEqual(out["hit_blocks"], 4)
        self.assertEqual(out["lease_len"], 16)
        self.assertEqual(out["load_short_lease"], [INVALID, "query lease id must be 16 bytes, got 15"])
        self.assertEqual(out["load_negative_device"], [INVALID, "device_id -1 must be >= 0"])
        self.assertEqual(out["record_after_refusals"], 7)
        self.assertEqual(out["load_missing_record"][0], INTERNAL)
        self.assertTrue(out["load_missing_record"][1].startswith("storage error: LoadState: "))
        self.assertEqual(out["load_bad_record_name"][0], INTERNAL)
        self.assertEqual(out["load_state"], 1)
        self.assertEqual(out["mismatched_blocks"], 0)
        self.assertEqual(out["release"], ["OK", ""])
        self.assertEqual(out["release_again"], [PRECONDITION, "query lease is unknown or expired"])
        self.assertEqual(out["unregister"], ["OK", ""])
        self.assertEqual(out["unregister_again"], [PRECONDITION, "instance rt-0 not found"])
        # Engine first, then the tensors: the instance is gone from the
        # engine (its workers drained) before its 4 tensors are released.
        log = self.server.log()
        unregistered = log.index("Unregistered instance: rt-0")
        dropped = log.index("Dropped 4 CUDA tensors for instance rt-0")
        self.assertLess(unregistered, dropped)

    def test_the_client_package_example_runs_as_documented(self):
        # As the README runs it: a process of its own, with the package and
        # the generated stubs on its Python path.
        done = subprocess.run([sys.executable, "-m", "nimbo_client.example", "--target", self.server.target],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        out = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertEqual((out["asked_blocks"], out["hit_blocks"], out["lease_bytes"], out["load_state"]),
                         (10, 8, 16, 1), out)
        self.assertNotIn(out["instance_id"], self.instances())

        # Its steps again, with the bytes looked at: what the model wrote into
        # the prompt's blocks is what the load put into the new blocks.
        from nimbo_client import example

        def spans(tensor, block):
            layout = example.kv_layout(tensor)
            return [(half * layout["kv_stride_bytes"] + block * layout["bytes_per_block"], layout["bytes_per_block"])
                    for half in range(2)]

        def prefill(tensors, block_ids):
            for layer, t in enumerate(tensors):
                for block in block_ids:
                    for half, (offset, size) in enumerate(spans(t, block)):
                        t.write_bytes(offset, bytes([1 + layer * 16 + half * 8 + block]) * size)

        mismatches = []

        def check(tensors, source_ids, target_ids):
            for layer, t in enumerate(tensors):
                for source, target in zip(source_ids, target_ids):
                    for (src, size), (dst, _) in zip(spans(t, source), spans(t, target)):
                        if t.read_bytes(src, size) != t.read_bytes(dst, size) or t.read_bytes(src, 1) == b"\0":
                            mismatches.append((layer, source, target))

        out = example.run(self.server.target, prefill=prefill, check=check)
        self.assertEqual((out["hit_blocks"], out["load_state"]), (8, 1))
        self.assertEqual(mismatches, [])

    def test_a_load_refuses_blocks_another_layout_saved_in_its_namespace(self):
        def saved(namespace, layers, block_bytes, tp_size):
            env = dict(NIMBO_E2E_NAMESPACE=namespace, NIMBO_E2E_HASH_SEED=namespace, NIMBO_E2E_LAYERS=str(layers),
                       NIMBO_E2E_BLOCK_BYTES=str(block_bytes), NIMBO_E2E_TP_SIZE=str(tp_size))
            # The ranks start together: each saves once all have registered.
            with concurrent.futures.ThreadPoolExecutor(tp_size) as pool:
                return list(pool.map(lambda rank: start_worker(
                    "save_as", self.server.target, "writer-" + namespace,
                    env=dict(env, NIMBO_E2E_TP_RANK=str(rank), NIMBO_E2E_DEVICE=str(rank))), range(tp_size)))

        def loaded(namespace, layers, block_bytes):
            return run_worker("load_as", self.server.target, "reader-%s-%d" % (namespace, block_bytes),
                              env=dict(NIMBO_E2E_NAMESPACE=namespace, NIMBO_E2E_HASH_SEED=namespace,
                                       NIMBO_E2E_LAYERS=str(layers), NIMBO_E2E_BLOCK_BYTES=str(block_bytes)))

        refused = "is not of this instance's layout: "
        cases = [
            # (what, writer layers / K,V bytes / tp_size, reader layers / K,V bytes, the refusal)
            ("4 KiB K/V segments read as 2 KiB ones", (4, 4096, 1), (4, 2048),
             "layer model.layers.0.self_attn (tp_rank 0): leased block 0 for GPU block 4 " + refused +
             "K of 4096 bytes where 2048 are expected"),
            ("a 64-layer tp-2 writer's 128 slots read by a 64-layer tp-1 reader", (64, 4096, 2), (64, 4096),
             "layer model.layers.0.self_attn: leased block 0 for GPU block 4 " + refused +
             "128 slots where 64 are expected"),
        ]
        for what, (w_layers, w_bytes, w_tp), (r_layers, r_bytes), error in cases:
            with self.subTest(what):
                namespace = "layout-%d-%d-%d" % (w_layers, w_bytes, w_tp)
                writers = saved(namespace, w_layers, w_bytes, w_tp)
                try:
                    out = loaded(namespace, r_layers, r_bytes)
                    self.assertEqual(out["hit_blocks"], 4)
                    self.assertEqual(out["load"][0], INVALID)
                    self.assertIn(error, out["load"][1])
                    self.assertIn("another model or tensor-parallel layout", out["load"][1])
                    self.assertEqual((out["load_state"], out["changed_blocks"]), (-1, 0))
                    # Refused by the layout check, before anything was queued.
                    self.assertIn('batch_load_kv_blocks_multi_layer pre-submit error: InvalidArgument("' + error,
                                  self.server.log())
                    # The blocks stay cached and load into their own layout.
                    if w_tp == 1:
                        same = loaded(namespace, w_layers, w_bytes)
                        self.assertEqual((same["load"][0], same["load_state"], same["changed_blocks"]),
                                         ("OK", 1, w_layers * 2 * 4))
                finally:
                    for w in writers:
                        stop_worker(w)

    def test_loads_refused_for_what_they_name_leave_the_lease_to_every_rank(self):
        # The lease of a tp-2 instance has one use per rank: Loads refused for
        # their rank, device, layers, leases, block count or blocks must not
        # use one up.
        out = run_worker("ranks_after_refusals", self.server.target, "ranks-0")
        refused = lambda text: [INVALID, "invalid argument: " + text, -1]
        out_of_range = lambda rank: refused("tp_rank %d out of range (tp_size 2)" % rank)
        self.assertEqual(out["refused"], {
            "rank at tp_size": out_of_range(2),
            "the largest rank": out_of_range(2**32 - 1),
            "rank out of range, no layers": out_of_range(2),
            "the other rank's device": refused("device_id 0 is registered for tp_rank 0, but load requested tp_rank 1"),
            "an unknown layer": refused("layer model.layers.99.self_attn unknown for instance ranks-0"),
            "an unknown second lease": [INTERNAL, "storage error: query lease is unknown or expired", -1],
            "a wrong count": refused("query lease block count 4 does not match destination block count 3"),
            "a block past the tensor": refused("layer model.layers.0.self_attn: block 8 out of range (num_blocks 8)"),
        })
        for rank in range(2):
            self.assertEqual(out["load_%d" % rank], ["OK", "", 1], out)
            self.assertEqual(out["mismatched_%d" % rank], 0, out)

    def test_a_killed_worker_is_cleaned_up_through_its_session(self):
        worker = start_worker("hold", self.server.target, "killed-0")
        self.assertIn("killed-0", self.instances())
        stop_worker(worker, signal.SIGKILL)
        self.assertTrue(self.server.wait_for_log(
            "Session cleanup (stream closed): dropped 4 CUDA tensors for instance killed-0"), self.server.log()[-3000:])
        self.assertNotIn("killed-0", self.instances())

    def test_a_second_registration_of_the_same_gpu_is_refused(self):
        worker = start_worker("hold", self.server.target, "twice")
        try:
            import worker as w
            tensors = w.make_layers(0)
            # The same context again: the registry refuses it.
            same = status_of(lambda: w.register(self.client, "twice", 0, tensors))
            self.assertEqual(same, [INTERNAL, "register tensor failed: context twice:tp0:pp0:dev0 is already registered"])
            # Another context on the same GPU: the engine refuses, and the
            # tensors opened for it are released again.
            other = status_of(lambda: w.register(self.client, "twice", 0, tensors, pp_rank=1))
            self.assertEqual(other, [INVALID, "invalid argument: GPU context for device 0 already exists"])
            self.assertTrue(self.server.wait_for_log(
                "Rolled back 4 CUDA tensor(s) for failed register_context_batch context twice:tp0:pp1:dev0"))
        finally:
            stop_worker(worker)

    def test_bad_input_is_answered_with_its_status(self):
        c = self.client
        save_layers = [pb.SaveLayer(layer_name="l0", block_ids=[0], block_hashes=[b"h"]),
                       pb.SaveLayer(layer_name="l1", block_ids=[0, 1, 2], block_hashes=[b"h", b"i"])]
        lease = pb.LeaseLoad(lease=b"", block_ids=[0])
        cases = [
            ("negative save device", lambda: c.save(instance_id="x", device_id=-1, saves=save_layers),
             [INVALID, "device_id -1 must be >= 0"]),
            ("mismatched lists", lambda: c.save(instance_id="x", device_id=0, saves=save_layers),
             [INVALID, "block_ids length 3 does not match block_hashes 2 for layer l1"]),
            ("unknown instance save", lambda: c.save(instance_id="nope", device_id=0, saves=save_layers[:1]),
             [PRECONDITION, "instance nope not found"]),
            ("unknown instance query", lambda: c.query_prefetch(instance_id="nope", block_hashes=[b"h"], req_id="r"),
             [PRECONDITION, "instance nope not found"]),
            ("empty req_id first", lambda: c.query_prefetch(instance_id="nope", block_hashes=[b"h"], req_id=""),
             [INVALID, "req_id must not be empty"]),
            ("unknown instance unregister", lambda: c.unregister_context(instance_id="nope"),
             [PRECONDITION, "instance nope not found"]),
            ("empty lease load", lambda: c.load(instance_id="x", device_id=0, load_state_shm="n", loads=[lease]),
             [INVALID, "query lease id must be non-empty"]),
            ("short lease release", lambda: c.release(lease=b"0123456789abcde"),
             [INVALID, "query lease id must be 16 bytes, got 15"]),
            ("unknown lease release", lambda: c.release(lease=b"0123456789abcdef"),
             [PRECONDITION, "query lease is unknown or expired"]),
            ("missing client version", lambda: c.register_context_batch(**registration(client_version="")),
             [PRECONDITION, "Nimbra version mismatch: client=<missing> server=0.22.8"]),
            ("other client version", lambda: c.register_context_batch(**registration(client_version="0.1", device_id=-1)),
             [PRECONDITION, "Nimbra version mismatch: client=0.1 server=0.22.8"]),
            ("negative device first", lambda: c.register_context_batch(**registration(device_id=-1, num_layers=0)),
             [INVALID, "device_id -1 must be >= 0"]),
            ("tp_rank range", lambda: c.register_context_batch(**registration(tp_rank=2, tp_size=2)),
             [INVALID, "tp_rank 2 out of range (tp_size 2)"]),
            ("layer list lengths", lambda: c.register_context_batch(**registration(
                layer_names=list("abcdefg"), num_layers=8, segments=[1] * 6)),
             [INVALID, "all layer arrays must have the same non-zero length (got layer_names=7)"]),
            ("layer id range", lambda: c.register_context_batch(**registration(
                layer_names=["a", "b", "c"], wrapper_bytes=[b"x"] * 3, layer_ids=[0, 5, 9], num_blocks=[1] * 3,
                bytes_per_block=[512] * 3, kv_stride_bytes=[0] * 3, segments=[1] * 3)),
             [INVALID, "layer_id 5 out of range (num_layers 4)"]),
            ("disallowed pickle global", lambda: c.register_context_batch(**registration(
                wrapper_bytes=[b"cos\nsystem\n(S'touch /tmp/nimbo-pwned'\ntR."])),
             [INTERNAL, "register tensor failed: pickle global os.system is not allowed"]),
        ]
        for name, call, expected in cases:
            with self.subTest(name):
                self.assertEqual(status_of(call), expected)
        self.assertFalse(os.path.exists("/tmp/nimbo-pwned"))
        # A refused Session and the server is still fine.
        session = c.session(instance_id="")
        with self.assertRaises(grpc.RpcError) as refused:
            next(iter(session))
        self.assertEqual(refused.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
        self.assertEqual(refused.exception.details(), "instance_id must not be empty")
        self.assertTrue(c.health().status.ok)

    def test_client_text_of_a_megabyte_is_cut_and_the_callers_session_survives(self):
        # The status of each call echoes a 1 MiB instance id, client version
        # or layer name: cut, so that it stays far below the clients' 8 KiB
        # metadata limit and the caller's channel, Session and instance live on.
        import worker as w
        mib = 1 << 20
        big = "i" * mib
        # "é" is two bytes: a cut at 256 bytes would split one.
        big_layer = "l" + "é" * (mib // 2)
        cut = "…(truncated, %d bytes)"
        big_cut = "i" * 256 + cut % mib
        layer_cut = "l" + "é" * 127 + cut % (mib + 1)
        with EngineClient(self.server.target, timeout=60) as c:
            tensors = w.make_layers(0, fill_blocks=range(2))
            wrappers, reply = w.register(c, "long-text", 0, tensors)
            self.assertTrue(reply.status.ok)
            session = c.session(instance_id="long-text", namespace="e2e", tp_size=1, world_size=1)
            session.initial_metadata()
            hashes = [b"long-text-%d" % b for b in range(2)]
            record = LoadStateRecord.create()
            self.addCleanup(record.close)
            cases = [
                ("instance id, query", lambda: c.query_prefetch(instance_id=big, block_hashes=[b"h"], req_id="r"),
                 [PRECONDITION, "instance %s not found" % big_cut]),
                ("instance id, save", lambda: c.save(instance_id=big, device_id=0, saves=[
                    pb.SaveLayer(layer_name="l0", block_ids=[0], block_hashes=[b"h"])]),
                 [PRECONDITION, "instance %s not found" % big_cut]),
                ("instance id, unregister", lambda: c.unregister_context(instance_id=big),
                 [PRECONDITION, "instance %s not found" % big_cut]),
                ("client version", lambda: c.register_context_batch(**registration(client_version=big)),
                 [PRECONDITION, "Nimbra version mismatch: client=%s server=0.22.8" % big_cut]),
                ("layer name, save", lambda: c.save(instance_id="long-text", device_id=0, saves=[
                    pb.SaveLayer(layer_name=big_layer, block_ids=[0], block_hashes=hashes[:1])]),
                 [INVALID, "invalid argument: layer %s unknown" % layer_cut]),
                ("layer name, list lengths", lambda: c.save(instance_id="long-text", device_id=0, saves=[
                    pb.SaveLayer(layer_name=big_layer, block_ids=[0, 1], block_hashes=hashes[:1])]),
                 [INVALID, "block_ids length 2 does not match block_hashes 1 for layer %s" % layer_cut]),
                ("layer name, load", lambda: c.load(instance_id="long-text", device_id=0, load_state_shm=record.name,
                                                    layer_names=[big_layer], loads=[]),
                 [INVALID, "invalid argument: layer %s unknown for instance long-text" % layer_cut]),
                ("layer name twice, registration", lambda: c.register_context_batch(**registration(
                    instance_id=big, layer_names=[big_layer, big_layer], wrapper_bytes=[b"x"] * 2, layer_ids=[0, 1],
                    num_blocks=[1] * 2, bytes_per_block=[512] * 2, kv_stride_bytes=[0] * 2, segments=[1] * 2)),
                 [INTERNAL, "register tensor failed: layer %s appears more than once in context %s" % (
                     layer_cut, "i" * 256 + cut % (mib + len(":tp0:pp0:dev0")))]),
            ]
            for name, call, expected in cases:
                with self.subTest(name):
                    self.assertEqual(status_of(call), expected)
                    # The channel and the Session on it are still there.
                    self.assertTrue(c.health().status.ok)
                    self.assertTrue(session.is_active())
            self.assertIn("long-text", self.instances())
            # The instance still saves and answers queries.
            saves = [pb.SaveLayer(layer_name=name, block_ids=[0, 1], block_hashes=hashes) for name in w.LAYER_NAMES]
            self.assertTrue(c.save(instance_id="long-text", tp_rank=0, device_id=0, saves=saves).status.ok)
            ready = w.query_until_ready(c, "long-text", hashes, "long-text-q", 2)
            self.assertEqual(ready.hit_blocks, 2)
            c.release(lease=ready.lease)
            session.cancel()
            self.assertTrue(self.server.wait_for_log(
                "Session cleanup (stream closed): dropped 4 CUDA tensors for instance long-text"))
            del wrappers
        # Log lines echo the texts bounded too.
        self.assertLess(max(len(line) for line in self.server.log().splitlines()), 64 * 1024)

    def test_texts_a_client_chose_neither_forge_nor_swell_a_log_line(self):
        # Each text ends in a newline and a line of the caller's choice; the
        # server writes every record as one line of at most a few KiB.
        import worker as w
        tail = "\n" + FORGED + "\r\x00\x1b[31m"
        big_id = "i" * 100_000 + tail
        with EngineClient(self.server.target, timeout=60) as c:
            tensors = w.make_layers(0)
            wrappers, reply = w.register(c, "forger", 0, tensors)
            self.assertTrue(reply.status.ok)
            # A worker keeps its Session open for its whole life.
            session = c.session(instance_id="forger", namespace="e2e", tp_size=1, world_size=1)
            session.initial_metadata()
            # A QueryPrefetch's req_id, written in the prefetch timing line.
            r = c.query_prefetch(instance_id="forger", block_hashes=[b"never-saved"], req_id="q" * 100_000 + tail)
            self.assertEqual(r.WhichOneof("outcome"), "ready")
            self.assertTrue(self.server.wait_for_log("Prefetch local-hit timing: req_id=qqq"))
            # An instance id in a failed call's status: rank 1 of 2 never registers.
            _, reply = w.register(c, big_id, 0, tensors, tp_size=2, world_size=2)
            self.assertTrue(reply.status.ok)
            self.addCleanup(lambda: self.client.unregister_context(instance_id=big_id))
            saves = [pb.SaveLayer(layer_name=name, block_ids=[0], block_hashes=[b"h"]) for name in w.LAYER_NAMES]
            code, details = status_of(lambda: c.save(instance_id=big_id, tp_rank=0, device_id=0,
                                                     saves=saves))
            self.assertEqual(code, INVALID)
            self.assertIn("has incomplete KV registration", details)
            self.assertTrue(self.server.wait_for_log(
                "RPC [save] failed: code=Client specified an invalid argument message=invalid argument: instance iiii"),
                            self.server.log()[-3000:])
            # A refused registration's lists, written whole at debug level before.
            million = [0] * 1_000_000
            self.assertEqual(status_of(lambda: c.register_context_batch(**registration(
                layer_ids=million, num_blocks=million)))[0], INVALID)
            self.assertTrue(self.server.wait_for_log("num_blocks=[0, 0, 0, 0, 0, 0, 0, 0, … (999992 more)]"))
            self.assertTrue(session.is_active())
            session.cancel()
            self.assertTrue(self.server.wait_for_log(
                "Session cleanup (stream closed): dropped 4 CUDA tensors for instance forger"))
            del wrappers
        self.assertEqual(self.server.forged_or_long_lines(FORGED), [])

    def test_prometheus_text_shows_the_rpc_metrics(self):
        self.client.health()
        status_of(lambda: self.client.release(lease=b""))
        status, body, headers = self.server.http("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain"))
        expected = [
            r'nimbra_rpc_requests_total\{method="health",otel_scope_name="nimbra_server_rpc",status="ok"\} [1-9]',
            r'nimbra_rpc_requests_total\{method="release",otel_scope_name="nimbra_server_rpc",'
            r'status="Client specified an invalid argument"\} [1-9]',
            r"# TYPE nimbra_rpc_duration_seconds histogram",
            r'nimbra_rpc_duration_seconds_bucket\{method="health",otel_scope_name="nimbra_server_rpc",status="ok",'
            r'le="0.0005"\} [0-9]',
            r'nimbra_hll_total_requests\{otel_scope_name="nimbra-core",window="15m"\} [0-9]',
        ]
        for line in expected:
            with self.subTest(line):
                self.assertIsNotNone(re.search(line, body), "not in /metrics")

    def test_http_routes_and_their_errors(self):
        s = self.server
        self.assertEqual(s.http("GET", "/health")[:2], (200, "ok"))
        holders = [start_worker("hold", s.target, name) for name in ("a", "a:x")]
        try:
            self.assertTrue({"a", "a:x"} <= set(self.instances()))
            status, body, _ = s.http("POST", "/instances/cleanup?id=a")
            self.assertEqual(status, 200)
            self.assertEqual(body, '{"removed_instances":["a"],"removed_tensors":4}')
            # Exactly "a": instance "a:x" and its tensors stay.
            self.assertIn("a:x", self.instances())
            self.assertEqual(s.http("POST", "/instances/cleanup?id=a")[:2], (404, "instance a not found"))
            self.assertEqual(s.http("POST", "/instances/cleanup?id=a&id=b")[0], 400)
            status, body, _ = s.http("POST", "/instances/cleanup?id=a%3Ax")
            self.assertEqual((status, body), (200, '{"removed_instances":["a:x"],"removed_tensors":4}'))
        finally:
            for holder in holders:
                stop_worker(holder)
        status, body, _ = s.http("POST", "/cache/memory/cleanup")
        self.assertEqual(status, 200)
        self.assertEqual(list(json.loads(body)), ["evicted_blocks", "evicted_bytes", "reclaimed_bytes",
                                                  "still_referenced_blocks"])
        self.assertEqual(s.http("PUT", "/health")[0], 405)
        self.assertEqual(s.http("GET", "/instances/cleanup")[0], 405)
        self.assertEqual(s.http("GET", "/nowhere")[0], 404)


    def test_instance_cleanup_keeps_blocks_and_memory_cleanup_evicts_them(self):
        s = self.server
        holder = start_worker("save_and_hold", s.target, "ops-0")
        try:
            # While a worker saves and queries, /metrics carries the core,
            # RPC and hit-rate series.
            status, body, _ = s.http("GET", "/metrics")
            self.assertEqual(status, 200)
            for line in (r'nimbra_save_bytes_total\{otel_scope_name="nimbra-core"\} [1-9]',
                         r'nimbra_rpc_requests_total\{method="save",otel_scope_name="nimbra_server_rpc",status="ok"\} [1-9]',
                         r'nimbra_hll_total_requests\{otel_scope_name="nimbra-core",window="15m"\} [1-9]',
                         r'nimbra_hll_cardinality\{otel_scope_name="nimbra-core",window="15m"\} [1-9]'):
                with self.subTest(line):
                    self.assertIsNotNone(re.search(line, body), "not in /metrics")
            status, body, _ = s.http("POST", "/instances/cleanup?id=ops-0")
            self.assertEqual((status, body), (200, '{"removed_instances":["ops-0"],"removed_tensors":4}'))
            self.assertNotIn("ops-0", self.instances())
        finally:
            stop_worker(holder)
        # The instance's tensors are gone but its saved blocks stay cached
        # until the memory cleanup evicts them.
        status, body, _ = s.http("POST", "/cache/memory/cleanup")
        self.assertEqual(status, 200)
        counts = json.loads(body)
        self.assertGreaterEqual(counts["evicted_blocks"], 4)
        self.assertGreaterEqual(counts["evicted_bytes"], 4 * 4 * 2 * 4096)
        self.assertEqual(json.loads(s.http("POST", "/cache/memory/cleanup")[1])["evicted_blocks"], 0)


class LifecycleTest(unittest.TestCase):
    """Stopping the server, and start-up failures, each on its own process."""

    def assertInOrder(self, log, *lines):
        positions = [log.index(line) for line in lines]
        self.assertEqual(positions, sorted(positions), log[-3000:])

    def test_ctrl_c_stops_in_order(self):
        server = ServerProcess().start()
        server.interrupt()
        self.assertEqual(server.wait(), 0)
        self.assertInOrder(server.log(), "NimboEngine gRPC server listening on", "Ctrl+C received, shutting down",
                           "Server stopped", "Background GC task shutting down")
        self.assertNotIn("Error", server.stderr())
        self.assertEqual(server.warnings_after("Ctrl+C received, shutting down"), [])

    def test_the_shutdown_method_stops_in_order(self):
        server = ServerProcess().start()
        with EngineClient(server.target, timeout=60) as client:
            self.assertTrue(client.shutdown().status.ok)
        self.assertEqual(server.wait(), 0)
        log = server.log()
        self.assertEqual(log.count("Shutdown requested via RPC"), 2)  # the service's warn, the signal's info
        self.assertInOrder(log, "Shutdown requested via RPC", "Background GC task shutting down", "Server stopped")

    def test_lfu_admission_with_a_one_byte_hint_starts_with_a_bounded_sketch(self):
        # 512 MiB / 1 byte would size the sketch for 2^29 blocks: 42 GB of
        # counters. It is sized for 2^20 blocks (57 MB) instead.
        server = ServerProcess(args=["--enable-lfu-admission", "--hint-value-size", "1"], pool_size="512mb")
        self.addCleanup(server.kill)
        server.start()
        self.assertIn("TinyLFU admission sketch sized for 1048576 blocks, not the 536870912 that the pool size and "
                      "the value size hint give", server.log())
        with EngineClient(server.target, timeout=60) as client:
            self.assertTrue(client.health().status.ok)
        server.interrupt()
        self.assertEqual(server.wait(), 0, server.log()[-3000:])
        self.assertEqual(server.stderr(), "")

    def run_failing(self, args=(), env_extra=None, code=1):
        env = dict(os.environ)
        env.update(env_extra or {})
        server = ServerProcess(args=args, env=env).start(wait=False)
        self.assertEqual(server.wait(), code, server.log()[-3000:])
        return server

    def test_start_up_failures(self):
        cases = [
            ({"NIMBRA_EMU_DEVICES": "0"}, (),
             'Error: Custom { kind: Other, error: "failed to initialize CUDA driver: CUDA_ERROR_NO_DEVICE: '),
            ({"NIMBRA_EMU_RUNTIME_VERSION": "12079"}, (),
             "Error: CUDA runtime mismatch: build=12.8 (12080), runtime=12.7 (12079). Rebuild with the matching "
             "cuda feature or fix LD_LIBRARY_PATH/CUDA_HOME.\n"),
            ({"NIMBRA_EMU_FAULTS": "cudaRuntimeGetVersion:cudaErrorInsufficientDriver:1"}, (),
             "Error: CUDA preflight failed: build=12.8 (12080), version query returned cudaErrorInsufficientDriver: "),
            ({}, ("--hint-value-size", "0"), 'Error: "--hint-value-size must be greater than zero when set"\n'),
            ({}, ("--metrics-otel-endpoint", "http://user:secret@collector:4317"), "Error: invalid OTLP endpoint"),
        ]
        for env, args, stderr in cases:
            with self.subTest(stderr):
                server = self.run_failing(args, env)
                self.assertTrue(server.stderr().startswith(stderr), server.stderr())
                self.assertNotIn("secret", server.stderr())

    def test_a_pool_larger_than_the_host_names_the_size_and_its_option(self):
        # 1 PiB: more than any host's address space, so the emulated
        # cudaHostAlloc fails as a real one does for a pool the host lacks.
        server = ServerProcess(pool_size="1024tb").start(wait=False)
        self.assertEqual(server.wait(), 1, server.log()[-3000:])
        first = server.stderr().splitlines()[0]
        self.assertTrue(first.startswith("Error: "), first)
        self.assertIn("Failed to allocate mapped pinned memory pool: CudaAllocFailed(cudaErrorMemoryAllocation) "
                      "(--pool-size 1.0 PiB asked", first)
        self.assertIn("; lower --pool-size to fit this host)", first)
        self.assertNotIn("NimboEngine gRPC server listening on", server.log())

    def test_occupied_addresses_end_start_up(self):
        import socket
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            http = ServerProcess(http_port=port).start(wait=False)
            self.assertEqual(http.wait(), 1)
            self.assertIn("Error: failed to bind HTTP server to 127.0.0.1:%d: Address already in use" % port,
                          http.stderr())
            self.assertNotIn("NimboEngine gRPC server listening on", http.log())
            grpc_server = ServerProcess(port=port).start(wait=False)
            self.assertEqual(grpc_server.wait(), 1)
            self.assertIn("Error: failed to bind gRPC server to 127.0.0.1:%d: Address already in use" % port,
                          grpc_server.stderr())
            self.assertInOrder(grpc_server.log(), "NimboEngine gRPC server listening on", "Server error: ")
            self.assertNotIn("Server stopped", grpc_server.log())

    def test_a_second_server_on_a_listening_address_ends_start_up(self):
        # gRPC would share the port (SO_REUSEPORT) and the kernel would split
        # new connections between the two processes.
        first = ServerProcess()
        self.addCleanup(first.kill)
        first.start()
        second = ServerProcess(port=first.port)
        self.addCleanup(second.kill)
        second.start(wait=False)
        self.assertEqual(second.wait(), 1, second.log()[-3000:])
        errors = [line for line in second.stderr().splitlines() if line.startswith("Error: ")]
        self.assertEqual(errors, ["Error: failed to bind gRPC server to %s: Address already in use (os error 98)"
                                  % first.target], second.stderr())
        self.assertInOrder(second.log(), "NimboEngine gRPC server listening on", "Server error: ")
        for _ in range(4):  # each client on a connection of its own
            with EngineClient(first.target, timeout=60) as client:
                self.assertTrue(client.health().status.ok)
        first.interrupt()
        self.assertEqual(first.wait(), 0, first.log()[-3000:])

    def test_usage_errors_exit_with_2(self):
        done = subprocess.run([server_exe(), "--no-such-option"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertTrue(done.stderr.startswith("error: "))


if __name__ == "__main__":
    unittest.main()
