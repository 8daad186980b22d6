"""The second part of the demo: two servers that share blocks through the
MetaServer and RDMA.

A worker on server A registers a 32-layer KV layout (16 KiB per block and
half, K and V apart), fills PROMPT_BLOCKS blocks with known bytes and saves
them. A registers the blocks' hashes at the MetaServer. A worker on server B
(its own emulated GPUs and NICs) then asks B for the same prefix with one
request id: B answers "loading" while it fetches every block from A by RDMA,
then "ready" with all of them; the worker loads them into its own tensors and
checks every byte. The fetch throughput is read from B's fetch summary line.

Usage: demo_remote.py --a 127.0.0.1:PORT --b 127.0.0.1:PORT --meta http://127.0.0.1:PORT --b-log PATH
Exit status 0 when every block came from A and every byte matched.
"""

import argparse
import hashlib
import re
import sys
import time

import grpc

NUM_LAYERS = 32
BLOCK_BYTES = 16 * 1024  # one half (K or V) of one block
GPU_BLOCKS = 64
PROMPT_BLOCKS = 32
KV_STRIDE = GPU_BLOCKS * BLOCK_BYTES
NAMESPACE = "llama-3-8b-remote"
LAYER_NAMES = ["model.layers.%d.self_attn.attn" % i for i in range(NUM_LAYERS)]
TIMEOUT = 300


def block_hashes(count):
    hashes, previous = [], b"remote"
    for block in range(count):
        previous = hashlib.blake2b(previous + bytes([block % 256]), digest_size=16).digest()
        hashes.append(previous)
    return hashes


def content(layer, half, block):
    seed = hashlib.blake2b(b"remote/%d/%d/%d" % (layer, half, block), digest_size=64).digest()
    return seed * (BLOCK_BYTES // len(seed))


def offset(half, block):
    return half * KV_STRIDE + block * BLOCK_BYTES


def make_layers(fill):
    import torch
    layers = [torch.zeros([2, GPU_BLOCKS, BLOCK_BYTES], dtype=torch.uint8, device="cuda:0")
              for _ in range(NUM_LAYERS)]
    if fill:
        for layer, t in enumerate(layers):
            for half in range(2):
                for block in range(PROMPT_BLOCKS):
                    t.write_bytes(offset(half, block), content(layer, half, block))
    return layers


def register(client, instance, tensors):
    from nimbo_client import wrap_tensors
    wrappers, handles = wrap_tensors(tensors)
    client.register_context_batch(
        instance_id=instance, namespace=NAMESPACE, tp_rank=0, tp_size=1, world_size=1, device_id=0,
        num_layers=NUM_LAYERS, layer_names=LAYER_NAMES, wrapper_bytes=handles, layer_ids=list(range(NUM_LAYERS)),
        num_blocks=[GPU_BLOCKS] * NUM_LAYERS, bytes_per_block=[BLOCK_BYTES] * NUM_LAYERS,
        kv_stride_bytes=[KV_STRIDE] * NUM_LAYERS, segments=[2] * NUM_LAYERS)
    return wrappers


def registered_at_metaserver(meta, hashes, holder):
    import nimbra_pb2 as pb
    import nimbra_pb2_grpc as pb_grpc
    stub = pb_grpc.MetaServerStub(grpc.insecure_channel(meta.replace("http://", "")))
    reply = stub.QueryPrefixBlocks(pb.QueryPrefixBlocksRequest(block_hashes=hashes, **{"namespace": NAMESPACE}), timeout=10)
    return any(n.node == holder and n.prefix_len == len(hashes) for n in reply.nodes)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--a", required=True)
    parser.add_argument("--b", required=True)
    parser.add_argument("--meta", required=True)
    parser.add_argument("--b-log", required=True)
    args = parser.parse_args()

    import nimbra_pb2 as pb
    from nimbo_client import EngineClient, LoadStateRecord

    hashes = block_hashes(PROMPT_BLOCKS)
    total_bytes = NUM_LAYERS * PROMPT_BLOCKS * 2 * BLOCK_BYTES

    # Server A: engine A saves the prompt.
    a = EngineClient(args.a, timeout=120)
    a_layers = make_layers(fill=True)
    a_wrappers = register(a, "engine-a", a_layers)
    saves = [pb.SaveLayer(layer_name=name, block_ids=list(range(PROMPT_BLOCKS)), block_hashes=hashes)
             for name in LAYER_NAMES]
    a.save(instance_id="engine-a", tp_rank=0, device_id=0, saves=saves)
    deadline = time.monotonic() + TIMEOUT
    while not registered_at_metaserver(args.meta, hashes, args.a):
        if time.monotonic() > deadline:
            print("demo: A never registered the prompt at the MetaServer", file=sys.stderr)
            return 1
        time.sleep(0.05)
    print("demo: engine A saved %d blocks (%.1f MiB) on server A; the MetaServer lists A as their holder"
          % (PROMPT_BLOCKS, total_bytes / 2**20))

    # Server B: engine B asks for the prefix; B fetches it from A by RDMA.
    b = EngineClient(args.b, timeout=120)
    b_layers = make_layers(fill=False)
    b_wrappers = register(b, "engine-b", b_layers)
    started = time.perf_counter()
    loading = 0
    ready = None
    while time.perf_counter() - started < TIMEOUT:
        reply = b.query_prefetch(instance_id="engine-b", block_hashes=hashes, req_id="demo-remote")
        if reply.WhichOneof("outcome") == "ready":
            ready = reply.ready
            break
        loading += 1
        time.sleep(0.001)
    elapsed = time.perf_counter() - started
    if ready is None or loading == 0 or ready.hit_blocks != PROMPT_BLOCKS:
        print("demo: B answered loading %d time(s), then %s" % (loading, ready), file=sys.stderr)
        return 1
    print("demo: server B answered loading %d time(s), then ready with %d/%d blocks after %.1f ms"
          % (loading, ready.hit_blocks, PROMPT_BLOCKS, elapsed * 1000))

    with LoadStateRecord.create() as record:
        b.load(instance_id="engine-b", tp_rank=0, device_id=0, load_state_shm=record.name, layer_names=LAYER_NAMES,
               loads=[pb.LeaseLoad(lease=ready.lease, block_ids=list(range(PROMPT_BLOCKS)))])
        state = record.wait(timeout=TIMEOUT)
    if state != 1:
        print("demo: the load on B failed (state %s)" % state, file=sys.stderr)
        return 1
    mismatches = 0
    for layer, t in enumerate(b_layers):
        for half in range(2):
            for block in range(PROMPT_BLOCKS):
                if t.read_bytes(offset(half, block), BLOCK_BYTES) != content(layer, half, block):
                    mismatches += 1
    if mismatches:
        print("demo: %d block halves differ after the load on B" % mismatches, file=sys.stderr)
        return 1
    print("demo: engine B loaded all %d blocks; every byte matches what engine A saved" % PROMPT_BLOCKS)

    summary = None
    with open(args.b_log, "rb") as f:
        for line in f.read().decode("utf-8", "replace").splitlines():
            if "RDMA fetch summary: req_id=demo-remote" in line:
                summary = re.sub(r"\x1b\[[0-9;]*m", "", line)
    if summary is None:
        print("demo: B logged no fetch summary", file=sys.stderr)
        return 1
    found = re.search(r"blocks=(\d+)/(\d+).*bytes_mib=([\d.]+) total_ms=([\d.]+) tp_mib_s=(\d+)", summary)
    print("demo: RDMA fetch from A: %s blocks, %s MiB in %s ms: %s MiB/s"
          % (found.group(1), found.group(3), found.group(4), found.group(5)))
    for client, instance in ((a, "engine-a"), (b, "engine-b")):
        client.unregister_context(instance_id=instance)
        client.close()
    del a_wrappers, b_wrappers
    return 0


if __name__ == "__main__":
    sys.exit(main())
