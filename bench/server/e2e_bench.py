#!/usr/bin/python3
"""End-to-end benchmark of the running nimbo-engine-server over loopback gRPC.

Starts the real executable of a build on the emulated GPUs and drives it, like
an inference-engine worker, through the Python client (nimbo_client): KV
tensors made with the emulated torch are registered, saved, queried with
leases and loaded back through the shared-memory load-state record. Prints:

  (a) Save and Load throughput for two block layouts, each against plain
      memcpy of the same bytes in the same run (one ctypes.memmove between
      two preallocated buffers of the pass's size, run after each Save and
      each Load, so tier and memcpy passes alternate); every figure is the
      median of the measured passes.
        - "2 MiB x 1 layer":    one 2 MiB segment per block;
        - "32 layers x 16 KiB": one 16 KiB segment per layer per block.
      A second memcpy row copies the same bytes in chunks of the size the
      server copies at a time (one range per layer: blocks x block size),
      which tells the server's overhead from memcpy's own speed at that size.
      Save is timed from the Save RPC being sent to (1) its answer (the
      server answers once the GPU-to-pinned copy is done) and (2) the moment a
      QueryPrefetch of the pass's hashes sees every block (sealed by the
      insert worker after the answer). Load is timed from the Load RPC being
      sent until the load-state record says done. Every loaded byte is
      compared with its source. The server's minor page faults per pass are
      shown beside (read from /proc).
      Pool (--pool): "steady" (default) sizes the pinned pool for a few
      passes; warm-up passes write all of it once and every measured Save
      evicts the oldest pass, as in a server whose cache is full. "fresh"
      gives every pass pool memory never written before.
  (b) QueryPrefetch of 2,048 hashes that are all cached: p50/p99 latency,
      with the bare gRPC round trip of Health (alternating calls) as baseline.
  (c) Save of one small block (one layer, 4 KiB, a new hash each call):
      p50/p99 latency against Health's round trip, and the server's own cost
      of a Save: each call's latency less the median Health round trip
      (p50/p99 over the calls).

While it runs, one line per phase (server start, each layout's passes, the
latency series, the stop) says what it is doing.

Nothing is asserted about speed; the exit status is non-zero only when a step
fails or a loaded byte differs.

Run (from the repository root, on a Release build):
    python3 bench/server/e2e_bench.py --build build-bench
    python3 bench/server/e2e_bench.py --build build-bench --quick   # tiny, seconds
(`emu/run python3 ...` works too.) The script sets up the emulated platform
itself from the build directory, as the server's end-to-end tests do: the
emulator's libraries on LD_LIBRARY_PATH, the emulated torch, the client
package and the generated stubs on PYTHONPATH, emu/bin on PATH; it re-executes
itself under Debian's /usr/bin/python3 (grpcio, protobuf) with that
environment.
"""

import argparse
import ctypes
import mmap
import os
import shutil
import statistics
import struct
import sys
import time
import uuid

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
ENV_MARK = "NIMBRA_E2E_BENCH_ENV"
MiB = 1 << 20
KiB = 1 << 10


# ---- environment -------------------------------------------------------------------------


def resolve_build(path):
    if os.path.isabs(path):
        return path
    for base in (os.getcwd(), REPO):
        candidate = os.path.join(base, path)
        if os.path.isdir(candidate):
            return os.path.abspath(candidate)
    return os.path.abspath(path)


def emulated_env(build):
    """The environment of the server's end-to-end tests (NIMBRA_SERVER_E2E_ENV)."""
    lib = os.path.join(build, "emu", "lib")
    plain = os.path.join(build, "emu", "lib-plain")
    exe = os.path.join(build, "server", "nimbo-engine-server")
    stubs = os.path.join(build, "proto", "python")
    for needed in (os.path.join(lib, "libcuda.so.1"), exe, os.path.join(stubs, "nimbra_pb2.py")):
        if not os.path.exists(needed):
            sys.exit("e2e_bench: %s is missing: build %s first (cmake --build %s)" % (needed, build, build))
    env = dict(os.environ)
    # Python processes stay uninstrumented: in a ThreadSanitizer build they take the plain library.
    env["LD_LIBRARY_PATH"] = plain if os.path.isdir(plain) else lib
    env["PYTHONPATH"] = ":".join([os.path.join(REPO, "emu", "python"), os.path.join(REPO, "server", "python"),
                                  os.path.join(REPO, "server", "python", "e2e"), stubs])
    env["PATH"] = os.path.join(REPO, "emu", "bin") + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    env["NIMBO_SERVER_EXE"] = exe
    env["NIMBO_SERVER_LD_LIBRARY_PATH"] = lib
    env[ENV_MARK] = build
    return env


def build_type(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "?"


# ---- plan ----------------------------------------------------------------------------------


class Layout:
    def __init__(self, name, layers, block_bytes, blocks):
        self.name = name
        self.layers = layers
        self.block_bytes = block_bytes  # per layer, one segment
        self.blocks = blocks  # saved and loaded per pass

    @property
    def pass_bytes(self):
        return self.layers * self.block_bytes * self.blocks


POOL_PASSES = 3  # the steady pool holds this many passes of the largest layout


def make_plan(args):
    if args.quick:
        layouts = [Layout("2 MiB x 1 layer", 1, 64 * KiB, 8), Layout("32 layers x 16 KiB", 32, 4 * KiB, 8)]
        plan = dict(layouts=layouts, warmup=1, passes=2, query_hashes=64, query_calls=20, save_calls=20,
                    small_block=4 * KiB, rpc_warmup=3)
    else:
        pass_bytes = args.pass_mib * MiB
        layouts = [Layout("2 MiB x 1 layer", 1, 2 * MiB, max(1, pass_bytes // (2 * MiB))),
                   Layout("32 layers x 16 KiB", 32, 16 * KiB, max(1, pass_bytes // (32 * 16 * KiB)))]
        plan = dict(layouts=layouts, warmup=args.warmup, passes=args.passes, query_hashes=2048,
                    query_calls=args.calls, save_calls=args.calls, small_block=4 * KiB, rpc_warmup=50)
    plan["pool_mode"] = args.pool
    small = (plan["query_hashes"] + plan["save_calls"] + plan["rpc_warmup"]) * plan["small_block"]
    if args.pool == "fresh":
        # Every pass gets pool memory nobody has written yet; nothing is evicted.
        need = sum((plan["warmup"] + plan["passes"]) * layout.pass_bytes for layout in layouts) + small
        plan["pool_bytes"] = need + need // 4 + 64 * MiB
        plan["warmups"] = [plan["warmup"]] * len(layouts)
    else:
        # The pool holds a few passes: the warm-up passes write all of it once, and each
        # measured Save evicts the oldest pass, as in a server whose cache is full.
        plan["pool_bytes"] = POOL_PASSES * max(layout.pass_bytes for layout in layouts) + 2 * small + 4 * MiB
        plan["warmups"] = [max(plan["warmup"], -(-plan["pool_bytes"] // layout.pass_bytes) + 1)
                           for layout in layouts]
    return plan


# ---- helpers -----------------------------------------------------------------------------


def percentile(values, q):
    ordered = sorted(values)
    index = max(0, min(len(ordered) - 1, int(-(-q * len(ordered) // 1)) - 1))
    return ordered[index]


def gbps(nbytes, seconds):
    return nbytes / seconds / 1e9 if seconds > 0 else float("inf")


def human_bytes(n):
    if n >= MiB:
        return "%g MiB" % (n / MiB)
    return "%g KiB" % (n / KiB)


class Failure(Exception):
    pass


_STARTED = time.monotonic()


def progress(text):
    """One line on what the run is doing now, shown at once."""
    print("e2e_bench [%6.1f s] %s" % (time.monotonic() - _STARTED, text), flush=True)


class Instance:
    """One registered engine instance: its layer tensors on emulated GPU 0 and its session."""

    def __init__(self, client, name, layers, block_bytes, num_blocks):
        import torch
        from nimbo_client import wrap_tensors
        self.name = name
        self.layer_names = ["model.layers.%d.self_attn" % i for i in range(layers)]
        self.block_bytes = block_bytes
        self.num_blocks = num_blocks
        self.tensors = [torch.zeros([num_blocks, block_bytes], dtype=torch.uint8, device="cuda:0")
                        for _ in range(layers)]
        self.wrappers, handles = wrap_tensors(self.tensors)
        reply = client.register_context_batch(
            instance_id=name, namespace="bench-" + name, tp_rank=0, tp_size=1, world_size=1, pp_rank=0,
            device_id=0, num_layers=layers, layer_names=self.layer_names, wrapper_bytes=handles,
            layer_ids=list(range(layers)), num_blocks=[num_blocks] * layers,
            bytes_per_block=[block_bytes] * layers, kv_stride_bytes=[0] * layers, segments=[1] * layers)
        if not reply.status.ok:
            raise Failure("registration of %s refused: %s" % (name, reply.status))
        self.session = client.session(instance_id=name, namespace="bench-" + name, tp_size=1, world_size=1)
        self.session.initial_metadata()  # the session is open

    def close(self, client):
        client.unregister_context(instance_id=self.name)
        self.session.cancel()


def new_hashes(n):
    return [uuid.uuid4().bytes for _ in range(n)]


class Rpc:
    """The stub calls the benchmark times; requests are built before the clock starts."""

    def __init__(self, channel, timeout):
        import nimbra_pb2
        import nimbra_pb2_grpc
        self.pb = nimbra_pb2
        self.stub = nimbra_pb2_grpc.EngineStub(channel)
        self.timeout = timeout
        self._req = 0

    def req_id(self):
        self._req += 1
        return "bench-%d-%d" % (os.getpid(), self._req)

    def health(self):
        return self.stub.Health(self.pb.HealthRequest(), timeout=self.timeout)

    def save_request(self, instance, block_ids, hashes):
        return self.pb.SaveRequest(instance_id=instance.name, tp_rank=0, device_id=0, saves=[
            self.pb.SaveLayer(layer_name=name, block_ids=block_ids, block_hashes=hashes)
            for name in instance.layer_names])

    def query_request(self, instance, hashes):
        return self.pb.QueryRequest(instance_id=instance.name, block_hashes=hashes, req_id=self.req_id())

    def query(self, request):
        return self.stub.QueryPrefetch(request, timeout=self.timeout)

    def release(self, lease):
        self.stub.Release(self.pb.ReleaseRequest(lease=lease), timeout=self.timeout)

    def wait_held(self, instance, hashes, deadline_s=120.0):
        """Queries until every hash is held; returns (ready reply, leases of shorter answers)."""
        request = self.query_request(instance, hashes)
        spare = []
        deadline = time.monotonic() + deadline_s
        while time.monotonic() < deadline:
            request.req_id = self.req_id()
            reply = self.query(request)
            if reply.WhichOneof("outcome") == "ready":
                if reply.ready.hit_blocks >= len(hashes):
                    return reply.ready, spare
                if reply.ready.lease:
                    spare.append(reply.ready.lease)
        raise Failure("the server never held the %d saved blocks of %s" % (len(hashes), instance.name))


# ---- (a) throughput ---------------------------------------------------------------------------


class MemcpyBaseline:
    """Plain memcpy of one pass's bytes between two preallocated, touched buffers."""

    def __init__(self, nbytes):
        self.nbytes = nbytes
        self._src = mmap.mmap(-1, nbytes)
        self._dst = mmap.mmap(-1, nbytes)
        self._src_ptr = ctypes.addressof(ctypes.c_char.from_buffer(self._src))
        self._dst_ptr = ctypes.addressof(ctypes.c_char.from_buffer(self._dst))
        ctypes.memset(self._src_ptr, 0x5A, nbytes)
        ctypes.memset(self._dst_ptr, 0, nbytes)

    def run(self, chunk=None):
        """Seconds for one copy of the whole buffer, in one call or in `chunk`-byte calls."""
        chunk = chunk or self.nbytes
        start = time.perf_counter()
        for offset in range(0, self.nbytes, chunk):
            ctypes.memmove(self._dst_ptr + offset, self._src_ptr + offset, min(chunk, self.nbytes - offset))
        return time.perf_counter() - start


def minor_faults(pid):
    """Minor page faults of a process so far (field 10 of /proc/PID/stat)."""
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def stamp_sources(instance, blocks, pass_index):
    """Makes every source block of this pass unique, so a stale or misplaced block cannot match."""
    for layer, t in enumerate(instance.tensors):
        for block in range(blocks):
            t.write_bytes(block * instance.block_bytes, struct.pack("<4Q", 0xB10C, pass_index, layer, block))


def fill_sources(instance, blocks):
    seed = os.urandom(64 * KiB)
    for t in instance.tensors:
        data = (seed * (blocks * instance.block_bytes // len(seed) + 1))[:blocks * instance.block_bytes]
        t.write_bytes(0, data)
        seed = seed[1:] + seed[:1]


def mismatched_blocks(instance, blocks):
    """Blocks blocks..2*blocks-1 (the load targets) against blocks 0..blocks-1 (the sources)."""
    bad = 0
    size = instance.block_bytes
    chunk = max(1, (32 * MiB) // size)
    for t in instance.tensors:
        for first in range(0, blocks, chunk):
            n = min(chunk, blocks - first)
            src = t.read_bytes(first * size, n * size)
            dst = t.read_bytes((blocks + first) * size, n * size)
            if src == dst:
                continue
            for k in range(n):
                if src[k * size:(k + 1) * size] != dst[k * size:(k + 1) * size]:
                    bad += 1
    return bad


def throughput(rpc, client, server_pid, layout, plan, index):
    from nimbo_client import LoadStateRecord
    instance = Instance(client, "tput%d" % index, layout.layers, layout.block_bytes, 2 * layout.blocks)
    fill_sources(instance, layout.blocks)
    baseline = MemcpyBaseline(layout.pass_bytes)
    # The server copies each layer's blocks as one range when they lie back to back (they do here).
    chunk = layout.blocks * layout.block_bytes
    source_ids = list(range(layout.blocks))
    target_ids = list(range(layout.blocks, 2 * layout.blocks))
    pb = rpc.pb
    warmup = plan["warmups"][index]
    progress("(a) %s: %d warm-up and %d measured passes of %s each"
             % (layout.name, warmup, plan["passes"], human_bytes(layout.pass_bytes)))
    samples = dict(answer=[], sealed=[], load=[], memcpy=[], chunks=[], save_faults=[], load_faults=[])
    verified = 0
    for p in range(warmup + plan["passes"]):
        measured = p >= warmup
        if p == warmup:
            progress("(a) %s: warm-up done, measuring" % layout.name)
        stamp_sources(instance, layout.blocks, p)
        hashes = new_hashes(layout.blocks)
        request = rpc.save_request(instance, source_ids, hashes)
        query = rpc.query_request(instance, hashes)
        spare = []

        # Save: sent -> answered -> every block held (queried back to back).
        faults = minor_faults(server_pid)
        start = time.perf_counter()
        reply = rpc.stub.Save(request, timeout=rpc.timeout)
        answered = time.perf_counter()
        if not reply.status.ok:
            raise Failure("%s: Save answered %s" % (layout.name, reply.status))
        ready = None
        while ready is None:
            query.req_id = rpc.req_id()
            held = rpc.query(query)
            if held.WhichOneof("outcome") == "ready":
                if held.ready.hit_blocks >= layout.blocks:
                    ready = held.ready
                elif held.ready.lease:
                    spare.append(held.ready.lease)
            if time.perf_counter() - start > 120:
                raise Failure("%s: saved blocks never became queryable" % layout.name)
        held_at = time.perf_counter()
        save_faults = minor_faults(server_pid) - faults
        for lease in spare:
            rpc.release(lease)

        copy_a = baseline.run()

        # Load: sent -> the record says done.
        with LoadStateRecord.create() as record:
            load_request = pb.LoadRequest(instance_id=instance.name, tp_rank=0, device_id=0,
                                          load_state_shm=record.name, layer_names=instance.layer_names,
                                          loads=[pb.LeaseLoad(lease=ready.lease, block_ids=target_ids)])
            faults = minor_faults(server_pid)
            start_load = time.perf_counter()
            rpc.stub.Load(load_request, timeout=rpc.timeout)
            state = record.read_state()
            while state == 0:
                if time.perf_counter() - start_load > 120:
                    raise Failure("%s: load never completed" % layout.name)
                state = record.read_state()
            done = time.perf_counter()
            load_faults = minor_faults(server_pid) - faults
        if state != 1:
            raise Failure("%s: load-state record says %d" % (layout.name, state))

        copy_b = baseline.run()
        copy_chunked = baseline.run(chunk)

        bad = mismatched_blocks(instance, layout.blocks)
        if bad:
            raise Failure("%s pass %d: %d of %d loaded blocks differ from their source"
                          % (layout.name, p, bad, layout.blocks * layout.layers))
        verified += layout.pass_bytes
        if measured:
            samples["answer"].append(answered - start)
            samples["sealed"].append(held_at - start)
            samples["load"].append(done - start_load)
            samples["memcpy"].extend([copy_a, copy_b])
            samples["chunks"].append(copy_chunked)
            samples["save_faults"].append(save_faults)
            samples["load_faults"].append(load_faults)
    instance.close(client)
    del instance
    progress("(a) %s: done, %s verified" % (layout.name, human_bytes(verified)))
    n = layout.pass_bytes
    row = {key: gbps(n, statistics.median(samples[key])) for key in ("answer", "sealed", "load", "memcpy", "chunks")}
    row.update(layout=layout, chunk=chunk, verified=verified, passes=warmup + plan["passes"], samples=samples)
    return row


# ---- (b) and (c) latency ---------------------------------------------------------------------


def latencies(rpc, client, plan):
    hashes_n = plan["query_hashes"]
    small = plan["small_block"]
    progress("(b) QueryPrefetch of %d cached hashes: %d calls alternating with Health"
             % (hashes_n, plan["rpc_warmup"] + plan["query_calls"]))
    instance = Instance(client, "lat", 1, small, hashes_n)
    hashes = new_hashes(hashes_n)
    reply = rpc.stub.Save(rpc.save_request(instance, list(range(hashes_n)), hashes), timeout=rpc.timeout)
    if not reply.status.ok:
        raise Failure("Save of the query blocks answered %s" % reply.status)
    ready, spare = rpc.wait_held(instance, hashes)
    for lease in spare + [ready.lease]:
        rpc.release(lease)

    query = rpc.query_request(instance, hashes)
    health, queried = [], []
    for i in range(plan["rpc_warmup"] + plan["query_calls"]):
        query.req_id = rpc.req_id()
        t0 = time.perf_counter()
        rpc.health()
        t1 = time.perf_counter()
        answer = rpc.query(query)
        t2 = time.perf_counter()
        if answer.WhichOneof("outcome") != "ready" or answer.ready.hit_blocks != hashes_n:
            raise Failure("QueryPrefetch of %d cached hashes answered %s" % (hashes_n, answer))
        rpc.release(answer.ready.lease)
        if i >= plan["rpc_warmup"]:
            health.append(t1 - t0)
            queried.append(t2 - t1)

    progress("(c) Save of one %s block: %d calls alternating with Health"
             % (human_bytes(small), plan["rpc_warmup"] + plan["save_calls"]))
    health_s, saved = [], []
    for i in range(plan["rpc_warmup"] + plan["save_calls"]):
        request = rpc.save_request(instance, [0], new_hashes(1))
        t0 = time.perf_counter()
        rpc.health()
        t1 = time.perf_counter()
        answer = rpc.stub.Save(request, timeout=rpc.timeout)
        t2 = time.perf_counter()
        if not answer.status.ok:
            raise Failure("small Save answered %s" % answer.status)
        if i >= plan["rpc_warmup"]:
            health_s.append(t1 - t0)
            saved.append(t2 - t1)
    instance.close(client)
    return dict(query=queried, health_q=health, save=saved, health_s=health_s, hashes=hashes_n, small=small)


# ---- report -------------------------------------------------------------------------------------


def print_report(build, plan, rows, lat, server_argv):
    print()
    print("nimbo-engine-server end to end, loopback gRPC, emulated GPUs (build %s, %s)" % (build, build_type(build)))
    print("server: %s" % " ".join(server_argv[1:]))
    print()
    pool = ("steady: the pool holds %d passes and was written once by the warm-up passes; each measured Save "
            "evicts the oldest pass" % POOL_PASSES if plan["pool_mode"] == "steady" else
            "fresh: every pass is saved into pool memory written for the first time, nothing is evicted")
    print("(a) throughput, GB/s = 1e9 bytes/s, median of %d measured passes per layout; pool %s." % (plan["passes"], pool))
    print("    baseline: memcpy = one ctypes.memmove of the pass's bytes between two preallocated buffers, run "
          "after each Save and each Load of the same pass (so tier and memcpy passes alternate).")
    goals = [0.85, 0.75]
    for row, goal in zip(rows, goals):
        layout = row["layout"]
        s = row["samples"]
        memcpy = row["memcpy"]
        print("  %s: %s per pass (%d blocks x %d layer(s) x %s), %d warm-up passes"
              % (layout.name, human_bytes(layout.pass_bytes), layout.blocks, layout.layers,
                 human_bytes(layout.block_bytes), plan["warmups"][rows.index(row)]))
        print("    %-50s %7s %7s %6s  %s" % ("", "GB/s", "ratio", "goal", "per pass, ms"))
        print("    %-50s %7.2f %7s %6s  %s" % ("memcpy (baseline)", memcpy, "1.00", "", fmt_ms(s["memcpy"])))
        print("    %-50s %7.2f %7.2f %6s  %s" % ("memcpy in %s chunks (the server's copy size)" % human_bytes(row["chunk"]),
                                                   row["chunks"], row["chunks"] / memcpy, "", fmt_ms(s["chunks"])))
        print("    %-50s %7.2f %7.2f %6s  %s" % ("Save: sent -> answered (copy done)", row["answer"],
                                                   row["answer"] / memcpy, "", fmt_ms(s["answer"])))
        print("    %-50s %7.2f %7.2f %6.2f  %s" % ("Save: sent -> every block queryable", row["sealed"],
                                                     row["sealed"] / memcpy, goal, fmt_ms(s["sealed"])))
        print("    %-50s %7.2f %7.2f %6.2f  %s" % ("Load: sent -> load-state record done", row["load"],
                                                     row["load"] / memcpy, goal, fmt_ms(s["load"])))
        print("    server minor page faults per pass (median): Save %d, Load %d (a 4 KiB page each)"
              % (statistics.median(s["save_faults"]), statistics.median(s["load_faults"])))
    print()
    print("(b) QueryPrefetch of %d hashes, all cached, %d calls alternating with Health:"
          % (lat["hashes"], len(lat["query"])))
    print("  %-28s p50 %8.1f us   p99 %8.1f us   (goal p99 <= 1000 us)"
          % ("QueryPrefetch", 1e6 * percentile(lat["query"], 0.50), 1e6 * percentile(lat["query"], 0.99)))
    print("  %-28s p50 %8.1f us   p99 %8.1f us"
          % ("Health (baseline)", 1e6 * percentile(lat["health_q"], 0.50), 1e6 * percentile(lat["health_q"], 0.99)))
    print()
    print("(c) Save of one %s block (1 layer, a new hash each call), %d calls alternating with Health:"
          % (human_bytes(lat["small"]), len(lat["save"])))
    print("  %-28s p50 %8.1f us   p99 %8.1f us"
          % ("Save", 1e6 * percentile(lat["save"], 0.50), 1e6 * percentile(lat["save"], 0.99)))
    print("  %-28s p50 %8.1f us   p99 %8.1f us"
          % ("Health (baseline)", 1e6 * percentile(lat["health_s"], 0.50), 1e6 * percentile(lat["health_s"], 0.99)))
    # Each call's latency less one fixed baseline (Health's median), so the
    # p99 is that of the calls themselves; a difference of two p99s mixes the
    # tails of two series and can come out negative.
    health_p50 = percentile(lat["health_s"], 0.50)
    own = [v - health_p50 for v in lat["save"]]
    print("  %-28s p50 %8.1f us   p99 %8.1f us   (each Save less the Health p50)"
          % ("Save's own cost", 1e6 * percentile(own, 0.50), 1e6 * percentile(own, 0.99)))
    print()
    verified = sum(row["verified"] for row in rows)
    print("verified: every loaded byte matched its source (%s in %d Load passes)"
          % (human_bytes(verified), sum(row["passes"] for row in rows)))


def fmt_ms(values):
    return " ".join("%.2f" % (1e3 * v) for v in values)


# ---- main -------------------------------------------------------------------------------------------


def run(args):
    import grpc
    import harness
    from nimbo_client import EngineClient
    from nimbo_client.client import MAX_MESSAGE_BYTES

    build = os.environ[ENV_MARK]
    if args.keep_log:
        os.environ["NIMBO_E2E_KEEP_LOGS"] = "1"  # the harness removes its log directories at exit otherwise
    plan = make_plan(args)
    pool = plan["pool_bytes"]
    pool_mib = -(-pool // MiB)
    server = harness.ServerProcess(pool_size="%dmb" % pool_mib, log_level=args.log_level, args=args.server_arg)
    ok = False
    try:
        progress("starting the server (build %s, pool %d MiB)" % (build, pool_mib))
        server.start()
        progress("server ready on %s" % server.target)
        channel = grpc.insecure_channel(server.target, options=[
            ("grpc.max_send_message_length", MAX_MESSAGE_BYTES),
            ("grpc.max_receive_message_length", MAX_MESSAGE_BYTES)])
        client = EngineClient(channel=channel, timeout=120)
        rpc = Rpc(channel, timeout=120)
        rpc.health()
        rows = [throughput(rpc, client, server.proc.pid, layout, plan, i)
                for i, layout in enumerate(plan["layouts"])]
        lat = latencies(rpc, client, plan)
        progress("stopping the server (Shutdown)")
        client.shutdown()
        status = server.wait()
        channel.close()
        if status != 0:
            raise Failure("server exited with status %d:\n%s" % (status, server.stderr()[-4000:]))
        print_report(build, plan, rows, lat, server.argv)
        ok = True
    except Failure as e:
        print("e2e_bench: FAILED: %s" % e, file=sys.stderr)
        print("server log tail:\n%s" % server.log()[-4000:], file=sys.stderr)
    finally:
        server.kill()
        if args.keep_log:
            print("server log: %s" % server.log_path)
        else:
            shutil.rmtree(server.dir, ignore_errors=True)
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("NIMBRA_BUILD_DIR", "build"),
                        help="build directory (default: $NIMBRA_BUILD_DIR or build)")
    parser.add_argument("--quick", action="store_true", help="tiny sizes and few iterations (smoke test)")
    parser.add_argument("--pass-mib", type=int, default=256, help="bytes saved and loaded per pass, MiB")
    parser.add_argument("--passes", type=int, default=7, help="measured passes per layout")
    parser.add_argument("--warmup", type=int, default=1, help="warm-up passes per layout")
    parser.add_argument("--calls", type=int, default=2000, help="timed calls for (b) and (c)")
    parser.add_argument("--pool", choices=("steady", "fresh"), default="steady",
                        help="steady: a pool of %d passes, written once before measuring, each Save evicting "
                             "the oldest pass (default); fresh: a pool large enough that every pass gets "
                             "never-written memory" % POOL_PASSES)
    parser.add_argument("--server-arg", action="append", default=[], metavar="ARG",
                        help="an extra argument for the server (repeatable), e.g. --server-arg=--transfer-backend --server-arg=kernel")
    parser.add_argument("--log-level", default="info", help="the server's --log-level (its default: info)")
    parser.add_argument("--keep-log", action="store_true", help="keep the server's log directory")
    args = parser.parse_args()

    if os.environ.get(ENV_MARK) is None:
        build = resolve_build(args.build)
        env = emulated_env(build)
        os.execve(PYTHON, [PYTHON, os.path.abspath(__file__)] + sys.argv[1:], env)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
