#!/usr/bin/python3
"""Benchmark of the remote block fetch between two running servers.

Starts the test MetaServer and two real servers (A and B) on the emulated
GPUs and emulated RDMA NICs of a build. For each block layout, a worker on A
saves --mib MiB of blocks; once A has registered them at the MetaServer, a
worker on B sends QueryPrefetch for all of them with one request id and
repeats it until B answers ready. Printed per layout: the time from the first
query to "ready" (B asks the MetaServer, has A lock the blocks, reads them
by RDMA and rebuilds them), after one warm-up fetch of the same blocks that
B's cache then drops (it connects the servers and writes B's pool once),
beside
process_vm_readv of the same bytes, in the same segment sizes, out of
another process, measured in the same run; the ratio is
vm_readv time / fetch time (1.0: as fast as the kernel's copy).

Layouts: "2 MiB x 1 layer" (one 2 MiB segment per block) and
"32 layers x 16 KiB" (32 segments of 16 KiB per block).

Nothing is asserted about speed; the exit status is non-zero only when a step
fails (B must hold every block).

Run (from the repository root, on a Release or RelWithDebInfo build):
    python3 bench/server/remote_fetch_bench.py --build build [--mib 256] [--quick]
"""

import argparse
import ctypes
import os
import re
import statistics
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_bench import ENV_MARK, PYTHON, emulated_env, resolve_build  # noqa: E402

MiB = 1 << 20
KiB = 1 << 10


class IoVec(ctypes.Structure):
    _fields_ = [("iov_base", ctypes.c_void_p), ("iov_len", ctypes.c_size_t)]


HOLDER = r"""
import ctypes, sys
size = int(sys.argv[1])
buf = ctypes.create_string_buffer(size)
ctypes.memset(buf, 0x5a, size)
print(ctypes.addressof(buf), flush=True)
sys.stdin.read()
"""


def vm_readv_seconds(total, segment, repeats=3):
    """process_vm_readv of `total` bytes from another process, `segment` bytes per iovec,
    up to 1024 iovecs per call; the median of `repeats` runs."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.process_vm_readv.argtypes = [ctypes.c_int, ctypes.POINTER(IoVec), ctypes.c_ulong, ctypes.POINTER(IoVec),
                                      ctypes.c_ulong, ctypes.c_ulong]
    libc.process_vm_readv.restype = ctypes.c_ssize_t
    child = subprocess.Popen([sys.executable, "-c", HOLDER, str(total)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    try:
        remote = int(child.stdout.readline())
        local = ctypes.create_string_buffer(total)
        ctypes.memset(local, 0, total)  # touched once, as the server's pool is
        base = ctypes.addressof(local)
        per_call = 1024
        times = []
        for _ in range(repeats):
            started = time.perf_counter()
            at = 0
            while at < total:
                n = min(per_call, -(-(total - at) // segment))
                lv = (IoVec * n)()
                rv = (IoVec * n)()
                for i in range(n):
                    length = min(segment, total - at - i * segment)
                    lv[i] = IoVec(base + at + i * segment, length)
                    rv[i] = IoVec(remote + at + i * segment, length)
                got = libc.process_vm_readv(child.pid, lv, n, rv, n, 0)
                if got <= 0:
                    raise OSError(ctypes.get_errno(), "process_vm_readv failed")
                at += got
            times.append(time.perf_counter() - started)
        return statistics.median(times)
    finally:
        child.stdin.close()
        child.wait()


def save_layout(client, pb, name, layers, segment, blocks):
    import torch
    from nimbo_client import wrap_tensors
    layer_names = ["model.layers.%d.self_attn" % i for i in range(layers)]
    tensors = [torch.zeros([blocks, segment], dtype=torch.uint8, device="cuda:0") for _ in range(layers)]
    wrappers, handles = wrap_tensors(tensors)
    reply = client.register_context_batch(
        instance_id=name, namespace="bench-remote", tp_rank=0, tp_size=1, world_size=1, pp_rank=0, device_id=0,
        num_layers=layers, layer_names=layer_names, wrapper_bytes=handles, layer_ids=list(range(layers)),
        num_blocks=[blocks] * layers, bytes_per_block=[segment] * layers, kv_stride_bytes=[0] * layers,
        segments=[1] * layers)
    if not reply.status.ok:
        raise RuntimeError("registration refused: %s" % reply.status)
    return wrappers, tensors, layer_names


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--mib", type=int, default=256, help="bytes held by A per layout, in MiB")
    parser.add_argument("--quick", action="store_true", help="8 MiB per layout")
    args = parser.parse_args()
    build = resolve_build(args.build)
    if os.environ.get(ENV_MARK) != build:
        env = emulated_env(build)
        os.execve(PYTHON, [PYTHON, os.path.abspath(__file__)] + sys.argv[1:], env)

    import nimbra_pb2 as pb
    from harness import ServerProcess
    from nimbo_client import EngineClient
    from nimbra_emu_metaserver import MetaServer

    total = (8 if args.quick else args.mib) * MiB
    layouts = [("2 MiB x 1 layer", 1, 2 * MiB), ("32 layers x 16 KiB", 32, 16 * KiB)]
    if args.quick:
        layouts = [("2 MiB x 1 layer", 1, 2 * MiB), ("32 layers x 16 KiB", 32, 16 * KiB)]
    pool = "%dmb" % (2 * total // MiB + 64)
    meta = MetaServer().start()
    rdma_dir = "/tmp/nimbra-bench-rdma-%s" % uuid.uuid4().hex
    os.makedirs(rdma_dir)
    env = dict(os.environ, NIMBRA_EMU_RDMA_DIR=rdma_dir, NIMBRA_EMU_DEVICES="1")
    servers = [ServerProcess(args=["--nics", "emu_rdma0", "--metaserver-addr", meta.uri], env=env, pool_size=pool,
                             log_level="info").start() for _ in range(2)]
    a, b = servers
    status = 0
    try:
        ca, cb = EngineClient(a.target, timeout=600), EngineClient(b.target, timeout=600)
        print("remote fetch: %d MiB per layout held by server A, fetched by server B (emulated RDMA NIC)"
              % (total // MiB))
        print("%-20s %10s %12s %12s %14s %8s" % ("layout", "blocks", "fetch ms", "fetch GB/s", "vm_readv GB/s",
                                                 "ratio"))
        for index, (name, layers, segment) in enumerate(layouts):
            blocks = total // (layers * segment)
            hashes = [uuid.uuid4().bytes for _ in range(blocks)]
            keep_a = save_layout(ca, pb, "writer-%d" % index, layers, segment, blocks)
            saves = [pb.SaveLayer(layer_name=n, block_ids=list(range(blocks)), block_hashes=hashes)
                     for n in keep_a[2]]
            ca.save(instance_id="writer-%d" % index, tp_rank=0, device_id=0, saves=saves)
            want = set(hashes)
            if not meta.wait_for(lambda m: want <= set(meta.hashes("bench-remote").get(a.target, [])), timeout=300):
                raise RuntimeError("A never registered the blocks at the MetaServer")
            keep_b = save_layout(cb, pb, "reader-%d" % index, layers, segment, blocks)

            def fetch(req_id):
                started = time.perf_counter()
                while True:
                    r = cb.query_prefetch(instance_id="reader-%d" % index, block_hashes=hashes, req_id=req_id)
                    if r.WhichOneof("outcome") == "ready":
                        break
                    time.sleep(0.0005)
                seconds = time.perf_counter() - started
                if r.ready.hit_blocks != blocks:
                    raise RuntimeError("B holds %d of %d blocks" % (r.ready.hit_blocks, blocks))
                cb.release(lease=r.ready.lease)
                return seconds

            # A warm-up fetch (it also connects the two servers and writes B's
            # pool pages once); B's cache is emptied, and the measured fetch
            # reads everything from A again, as a server that has run a while.
            fetch("bench-warmup-%d" % index)
            if b.http("POST", "/cache/memory/cleanup")[0] != 200:
                raise RuntimeError("B's memory cleanup failed")
            fetch_s = fetch("bench-%d" % index)
            base_s = vm_readv_seconds(total, segment)
            print("%-20s %10d %12.1f %12.2f %14.2f %8.2f" % (name, blocks, fetch_s * 1000, total / fetch_s / 1e9,
                                                             total / base_s / 1e9, base_s / fetch_s))
            for line in b.log().splitlines():
                if "RDMA fetch stages: req_id=bench-%d " % index in line:
                    print("    B's stages:" + re.sub(r"\x1b\[[0-9;]*m", "", line).split("remote=")[1].split(" ", 1)[1])
            for client, inst in ((ca, "writer-%d" % index), (cb, "reader-%d" % index)):
                client.unregister_context(instance_id=inst)
            del keep_a, keep_b
    except Exception as e:  # noqa: BLE001
        print("remote fetch bench: FAILED: %s" % e, file=sys.stderr)
        print(b.log()[-3000:], file=sys.stderr)
        status = 1
    finally:
        for s in servers:
            s.kill()
        meta.stop()
    return status


if __name__ == "__main__":
    sys.exit(main())
