"""A demonstration of nimbo-engine-server with a realistic KV-cache layout.

Two tensor-parallel ranks of one model (32 layers; per rank 4 of the 8 KV
heads, head size 128, 16 tokens per block, fp16: 16 KiB per block and half,
K and V apart) run as two processes, one per (emulated) GPU:

  1. engine A registers its KV tensors, fills 48 blocks (a 768-token prompt)
     with known bytes and saves them to the server;
  2. engine B (fresh GPU memory: a restarted or second replica) registers,
     asks how much of the prompt prefix the server holds, gets a lease and
     loads the blocks into its own tensors; every byte is checked;
  3. a second query's lease is released unused, both engines unregister,
     and the server is stopped with its Shutdown method.

Usage: demo_worker.py --target 127.0.0.1:PORT [--http 127.0.0.1:PORT]
Exit status 0 when every byte matched and every step answered as expected.
"""

import argparse
import hashlib
import json
import multiprocessing as mp
import queue
import sys
import time
import urllib.request

NUM_LAYERS = 32
TP_SIZE = 2
KV_HEADS_PER_RANK = 4
HEAD_DIM = 128
BLOCK_TOKENS = 16
DTYPE_BYTES = 2
BLOCK_BYTES = BLOCK_TOKENS * KV_HEADS_PER_RANK * HEAD_DIM * DTYPE_BYTES  # one half (K or V) of one block
GPU_BLOCKS = 64
PROMPT_BLOCKS = 48
KV_STRIDE = GPU_BLOCKS * BLOCK_BYTES
NAMESPACE = "llama-3-8b"
LAYER_NAMES = ["model.layers.%d.self_attn.attn" % i for i in range(NUM_LAYERS)]
# Bounds on waiting for the other rank and for the server; generous, since
# sanitized builds are many times slower.
BARRIER_TIMEOUT = 300
CONNECT_TIMEOUT = 120


def block_hashes(count):
    """Chained prefix hashes, as an inference engine keys its token blocks."""
    hashes, previous = [], b""
    for block in range(count):
        tokens = bytes(((block * BLOCK_TOKENS + t) * 7919) % 256 for t in range(BLOCK_TOKENS))
        previous = hashlib.blake2b(previous + tokens, digest_size=16).digest()
        hashes.append(previous)
    return hashes


def content(rank, layer, half, block):
    seed = hashlib.blake2b(b"%d/%d/%d/%d" % (rank, layer, half, block), digest_size=64).digest()
    return seed * (BLOCK_BYTES // len(seed))


def offset(half, block):
    return half * KV_STRIDE + block * BLOCK_BYTES


def register(client, instance, rank, tensors):
    from nimbo_client import wrap_tensors
    wrappers, handles = wrap_tensors(tensors)
    client.register_context_batch(
        instance_id=instance, namespace=NAMESPACE, tp_rank=rank, tp_size=TP_SIZE, world_size=TP_SIZE,
        device_id=rank, num_layers=NUM_LAYERS, layer_names=LAYER_NAMES, wrapper_bytes=handles,
        layer_ids=list(range(NUM_LAYERS)), num_blocks=[GPU_BLOCKS] * NUM_LAYERS,
        bytes_per_block=[BLOCK_BYTES] * NUM_LAYERS, kv_stride_bytes=[KV_STRIDE] * NUM_LAYERS,
        segments=[2] * NUM_LAYERS)
    return wrappers


def query_until_ready(client, instance, hashes, req_id, want):
    """Queries until `want` leading blocks are held (the server seals saved
    blocks in the background); leases of shorter answers are released."""
    started = time.perf_counter()
    for polls in range(1, 4001):
        reply = client.query_prefetch(instance_id=instance, block_hashes=hashes, req_id=req_id)
        if reply.WhichOneof("outcome") == "ready":
            if reply.ready.hit_blocks >= want:
                return reply.ready, time.perf_counter() - started, polls
            if reply.ready.lease:
                client.release(lease=reply.ready.lease)
        time.sleep(0.005)
    raise RuntimeError("the server never held %d blocks" % want)


def rank_main(rank, target, barrier, leases, results):
    """One tensor-parallel rank: engine A's and then engine B's work on GPU `rank`."""
    import torch
    import nimbra_pb2 as pb
    from nimbo_client import EngineClient, LoadStateRecord

    out = {"rank": rank}
    client = EngineClient(target, timeout=120)
    device = "cuda:%d" % rank
    hashes = block_hashes(PROMPT_BLOCKS)

    # Engine A: its KV tensors hold a prefilled prompt.
    a_layers = [torch.zeros([2, GPU_BLOCKS, BLOCK_BYTES], dtype=torch.uint8, device=device)
                for _ in range(NUM_LAYERS)]
    for layer, t in enumerate(a_layers):
        for half in range(2):
            for block in range(PROMPT_BLOCKS):
                t.write_bytes(offset(half, block), content(rank, layer, half, block))
    a_wrappers = register(client, "engine-a", rank, a_layers)
    session_a = client.session(instance_id="engine-a", namespace=NAMESPACE, tp_size=TP_SIZE,
                               world_size=TP_SIZE) if rank == 0 else None
    barrier.wait(timeout=BARRIER_TIMEOUT)

    saves = [pb.SaveLayer(layer_name=name, block_ids=list(range(PROMPT_BLOCKS)), block_hashes=hashes)
             for name in LAYER_NAMES]
    started = time.perf_counter()
    client.save(instance_id="engine-a", tp_rank=rank, device_id=rank, saves=saves)
    out["save_seconds"] = time.perf_counter() - started
    out["saved_bytes"] = NUM_LAYERS * PROMPT_BLOCKS * 2 * BLOCK_BYTES
    barrier.wait(timeout=BARRIER_TIMEOUT)

    # Engine B: fresh GPU memory, the same model.
    b_layers = [torch.zeros([2, GPU_BLOCKS, BLOCK_BYTES], dtype=torch.uint8, device=device)
                for _ in range(NUM_LAYERS)]
    b_wrappers = register(client, "engine-b", rank, b_layers)
    session_b = client.session(instance_id="engine-b", namespace=NAMESPACE, tp_size=TP_SIZE,
                               world_size=TP_SIZE) if rank == 0 else None
    barrier.wait(timeout=BARRIER_TIMEOUT)
    if rank == 0:
        # The prompt plus 16 blocks of new tokens that nobody saved.
        asked = hashes + block_hashes(PROMPT_BLOCKS + 16)[PROMPT_BLOCKS:]
        ready, seconds, polls = query_until_ready(client, "engine-b", asked, "demo-req-1", PROMPT_BLOCKS)
        out.update(query_blocks=len(asked), hit_blocks=ready.hit_blocks, query_seconds=seconds, query_polls=polls)
        for _ in range(TP_SIZE - 1):
            leases.put(ready.lease)
        lease = ready.lease
    else:
        lease = leases.get()

    with LoadStateRecord.create() as record:
        started = time.perf_counter()
        client.load(instance_id="engine-b", tp_rank=rank, device_id=rank, load_state_shm=record.name,
                    layer_names=LAYER_NAMES, loads=[pb.LeaseLoad(lease=lease, block_ids=list(range(PROMPT_BLOCKS)))])
        out["load_state"] = record.wait(timeout=120)
        out["load_seconds"] = time.perf_counter() - started
    out["loaded_bytes"] = out["saved_bytes"]

    mismatches = 0
    for layer, t in enumerate(b_layers):
        for half in range(2):
            for block in range(PROMPT_BLOCKS):
                if t.read_bytes(offset(half, block), BLOCK_BYTES) != content(rank, layer, half, block):
                    mismatches += 1
            # Blocks past the prompt were not loaded and stay zero.
            if t.read_bytes(offset(half, PROMPT_BLOCKS), BLOCK_BYTES) != bytes(BLOCK_BYTES):
                mismatches += 1
    out["checked_blocks"] = NUM_LAYERS * 2 * PROMPT_BLOCKS
    out["mismatched_blocks"] = mismatches
    barrier.wait(timeout=BARRIER_TIMEOUT)

    if rank == 0:
        again, _, _ = query_until_ready(client, "engine-b", hashes, "demo-req-2", PROMPT_BLOCKS)
        client.release(lease=again.lease)
        out["released_lease"] = True
        for instance in ("engine-a", "engine-b"):
            client.unregister_context(instance_id=instance)
        session_a.cancel()
        session_b.cancel()
    barrier.wait(timeout=BARRIER_TIMEOUT)
    client.close()
    del a_wrappers, b_wrappers
    results.put(out)


def gbps(nbytes, seconds):
    return nbytes / seconds / 1e9 if seconds > 0 else float("inf")


def rpc_counts(http):
    if not http:
        return {}
    with urllib.request.urlopen("http://%s/metrics" % http, timeout=30) as response:
        text = response.read().decode()
    counts = {}
    for line in text.splitlines():
        if line.startswith("nimbra_rpc_requests_total{"):
            labels, value = line.rsplit(" ", 1)
            method = labels.split('method="', 1)[1].split('"', 1)[0]
            status = labels.split('status="', 1)[1].split('"', 1)[0]
            counts["%s (%s)" % (method, status)] = int(float(value))
    return counts


def shutdown_server(target):
    """Stops the server with its Shutdown method (the ranks' sessions are
    closed by now, so it drains at once)."""
    from nimbo_client import EngineClient
    with EngineClient(target, timeout=60) as client:
        client.shutdown()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target", required=True)
    parser.add_argument("--http")
    args = parser.parse_args()

    import grpc
    with grpc.insecure_channel(args.target) as channel:
        grpc.channel_ready_future(channel).result(timeout=CONNECT_TIMEOUT)

    ctx = mp.get_context("spawn")
    barrier, leases, results = ctx.Barrier(TP_SIZE), ctx.Queue(), ctx.Queue()
    ranks = [ctx.Process(target=rank_main, args=(rank, args.target, barrier, leases, results))
             for rank in range(TP_SIZE)]
    print("demo: %d layers x %d tensor-parallel ranks, %d KiB per block half, %d-block prompt (%d tokens)"
          % (NUM_LAYERS, TP_SIZE, BLOCK_BYTES // 1024, PROMPT_BLOCKS, PROMPT_BLOCKS * BLOCK_TOKENS),
          flush=True)
    for p in ranks:
        p.start()
    outs = []
    while len(outs) < len(ranks):
        try:
            outs.append(results.get(timeout=1))
        except queue.Empty:
            if any(p.exitcode not in (None, 0) for p in ranks):
                break  # a rank failed: the others cannot finish
    outs.sort(key=lambda o: o["rank"])
    for p in ranks:
        p.join(timeout=30)
        if p.is_alive():
            p.terminate()
            p.join()
    failed = [p for p in ranks if p.exitcode != 0]
    if failed or len(outs) < len(ranks):
        print("demo: FAILED: rank process(es) %s ended with %s"
              % ([ranks.index(p) for p in failed], [p.exitcode for p in failed]))
        shutdown_server(args.target)
        return 1

    ok = not failed
    for out in outs:
        print("rank %d: saved %.1f MiB in %.3f s (%.2f GB/s); loaded %.1f MiB in %.3f s (%.2f GB/s); "
              "load state %d; %d/%d blocks verified"
              % (out["rank"], out["saved_bytes"] / 2**20, out["save_seconds"],
                 gbps(out["saved_bytes"], out["save_seconds"]), out["loaded_bytes"] / 2**20,
                 out["load_seconds"], gbps(out["loaded_bytes"], out["load_seconds"]), out["load_state"],
                 out["checked_blocks"] - out["mismatched_blocks"], out["checked_blocks"]))
        ok = ok and out["load_state"] == 1 and out["mismatched_blocks"] == 0
    first = outs[0]
    print("query: %d of %d asked blocks held (prefix), ready after %d poll(s), %.1f ms"
          % (first["hit_blocks"], first["query_blocks"], first["query_polls"], first["query_seconds"] * 1e3))
    ok = ok and first["hit_blocks"] == PROMPT_BLOCKS and first.get("released_lease")
    counts = rpc_counts(args.http)
    if counts:
        print("server RPCs: " + ", ".join("%s=%d" % item for item in sorted(counts.items())))

    shutdown_server(args.target)
    print("demo: %s; server asked to shut down" % ("every byte matched" if ok else "FAILED"))
    print(json.dumps({"ok": bool(ok)}))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
