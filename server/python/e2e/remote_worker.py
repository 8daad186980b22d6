"""Workers of the cross-node end-to-end tests, each run as its own process
against one server (the emulated torch on the emulated GPUs). The layout is
worker.py's: NUM_LAYERS layers of [2, NUM_BLOCKS, BLOCK_BYTES], two segments
(set through worker.py's environment variables).

    remote_worker.py save TARGET INSTANCE SEED COUNT
        registers, saves blocks 0..COUNT-1 (hashes from SEED) written with
        worker.py's pattern, waits until the server holds them, unregisters;
        prints one JSON line
    remote_worker.py fetch TARGET INSTANCE SEED COUNT REQ_ID [LOAD]
        registers zeroed layers, repeats QueryPrefetch with REQ_ID until it is
        ready (or 60 s pass) and records the outcomes and how long that took;
        with LOAD=1 loads the hit blocks into blocks COUNT..2*COUNT-1 and
        checks every byte against what `save` wrote; prints one JSON line.
        NIMBO_E2E_PREFIX (comma-separated block numbers of the save, e.g.
        "0,1,0,2") makes the queried prefix those blocks, repeats included
        (COUNT is then its length); NIMBO_E2E_BARRIER (a directory) makes
        the worker, once registered, create INSTANCE.ready there and wait
        for a file "go" before its first query, so that workers query
        together; NIMBO_E2E_REPEAT=N queries the prefix under N request ids
        REQ_ID-0..REQ_ID-(N-1), one after another, each until it is ready,
        and records their hit counts ("hits") instead of loading
"""

import hashlib
import json
import os
import sys
import time

import grpc
import nimbra_pb2 as pb
from nimbo_client import EngineClient, LoadStateRecord
from worker import BLOCK_BYTES, LAYER_NAMES, NUM_BLOCKS, make_layers, offset, pattern, register


def hashes_for(seed, count):
    """16-byte hashes; a seed beginning "long-hash" makes the first one 32 KiB,
    one beginning "wide-hash" every one 8 KiB."""
    hashes = [hashlib.sha256(("%s/%d" % (seed, b)).encode()).digest()[:16] for b in range(count)]
    if seed.startswith("long-hash") and hashes:
        hashes[0] = hashes[0] * 2048
    if seed.startswith("wide-hash"):
        hashes = [h * 512 for h in hashes]
    return hashes


def save(target, instance, seed, count):
    count = int(count)
    client = EngineClient(target, timeout=60)
    tensors = make_layers(0, fill_blocks=range(count))
    wrappers, reply = register(client, instance, 0, tensors)
    hashes = hashes_for(seed, count)
    saves = [pb.SaveLayer(layer_name=name, block_ids=list(range(count)), block_hashes=hashes) for name in LAYER_NAMES]
    ok = client.save(instance_id=instance, tp_rank=0, device_id=0, saves=saves).status.ok
    held = 0
    for attempt in range(2000):
        r = client.query_prefetch(instance_id=instance, block_hashes=hashes, req_id="save-check-%d" % attempt)
        if r.WhichOneof("outcome") == "ready":
            held = r.ready.hit_blocks
            if r.ready.lease:
                client.release(lease=r.ready.lease)
            if held == count:
                break
        time.sleep(0.005)
    client.unregister_context(instance_id=instance)
    client.close()
    del wrappers
    print(json.dumps({"register": reply.status.ok, "save": ok, "held": held}))


def query_until_ready(client, instance, hashes, req_id, outcomes):
    """Repeats QueryPrefetch with `req_id` until it is ready (its answer) or
    60 s pass (None); appends each change of outcome to `outcomes`."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        r = client.query_prefetch(instance_id=instance, block_hashes=hashes, req_id=req_id)
        outcome = r.WhichOneof("outcome")
        if not outcomes or outcomes[-1] != outcome:
            outcomes.append(outcome)
        if outcome == "ready":
            return r.ready
        time.sleep(0.002)
    return None


def fetch(target, instance, seed, count, req_id, load="0"):
    count = int(count)
    out = {"outcomes": []}
    client = EngineClient(target, timeout=60)
    tensors = make_layers(0)
    wrappers, _ = register(client, instance, 0, tensors)
    prefix = os.environ.get("NIMBO_E2E_PREFIX")
    blocks = [int(b) for b in prefix.split(",")] if prefix else list(range(count))
    assert len(blocks) == count
    saved = hashes_for(seed, max(blocks, default=-1) + 1)
    hashes = [saved[b] for b in blocks]
    barrier = os.environ.get("NIMBO_E2E_BARRIER")
    if barrier:
        open(os.path.join(barrier, instance + ".ready"), "w").close()
        while not os.path.exists(os.path.join(barrier, "go")):
            time.sleep(0.01)
    repeat = int(os.environ.get("NIMBO_E2E_REPEAT", "0"))
    if repeat:
        out["hits"] = []
        for n in range(repeat):
            each = query_until_ready(client, instance, hashes, "%s-%d" % (req_id, n), out["outcomes"])
            out["hits"].append(each.hit_blocks if each else -1)
            if each and each.lease:
                client.release(lease=each.lease)
        ready = None
    else:
        started = time.monotonic()
        ready = query_until_ready(client, instance, hashes, req_id, out["outcomes"])
        out["ready_secs"] = round(time.monotonic() - started, 3)
        out["hit_blocks"] = ready.hit_blocks if ready else -1
    if ready and ready.hit_blocks > 0 and load == "1":
        hit = ready.hit_blocks
        loads = [pb.LeaseLoad(lease=ready.lease, block_ids=[count + b for b in range(hit)])]
        with LoadStateRecord.create() as record:
            try:
                client.load(instance_id=instance, tp_rank=0, device_id=0, load_state_shm=record.name,
                            layer_names=LAYER_NAMES, loads=loads)
                out["load_status"] = "OK"
                out["load_state"] = record.wait(timeout=60)
            except grpc.RpcError as e:
                out["load_status"] = e.code().name
                out["load_state"] = record.read_state()
        mismatches = 0
        for layer, t in enumerate(tensors):
            for segment in range(2):
                # Blocks count.. hold the prefix's blocks of the save: compare the run at once.
                got = t.read_bytes(offset(segment, count), hit * BLOCK_BYTES)
                want = b"".join(pattern(layer, segment, blocks[p]) for p in range(hit))
                if got == want:
                    continue
                for p in range(hit):
                    if got[p * BLOCK_BYTES:(p + 1) * BLOCK_BYTES] != pattern(layer, segment, blocks[p]):
                        mismatches += 1
        out["mismatched_blocks"] = mismatches
    if ready and ready.lease and "load_status" not in out:
        client.release(lease=ready.lease)
    client.unregister_context(instance_id=instance)
    client.close()
    del wrappers
    print(json.dumps(out))


def main():
    command = sys.argv[1]
    assert int(sys.argv[5]) * 2 <= NUM_BLOCKS
    {"save": save, "fetch": fetch}[command](*sys.argv[2:])


if __name__ == "__main__":
    main()
