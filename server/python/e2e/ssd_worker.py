"""A worker for the SSD cache tier's end-to-end test, run as its own process
against a running server (the layout and byte patterns of worker.py).

    ssd_worker.py save TARGET INSTANCE COUNT    register, save blocks 0..COUNT-1
                                                under fresh hashes, unregister;
                                                prints {"save": ok, "hashes": [hex]}
    ssd_worker.py load TARGET INSTANCE HEX...   register zeroed tensors, query the
                                                hashes under one request id until
                                                all are ready, load saved block b
                                                into block NUM_BLOCKS-1-b (which
                                                consumes the lease), verify every
                                                byte, unregister;
                                                prints one JSON line of what it saw

The prefetch from a slower tier runs as a task per request id: the first
query answers "loading", a later query with the same request id collects the
blocks and answers "ready". The load worker therefore keeps its request id.
"""

import json
import sys
import time
import uuid

import nimbra_pb2 as pb
from nimbo_client import EngineClient, LoadStateRecord

from worker import (BLOCK_BYTES, LAYER_NAMES, NUM_BLOCKS, NUM_LAYERS, make_layers, offset, pattern, register,
                    status_of)

QUERY_DEADLINE = 60.0


def block_image(block):
    """The block's bytes as the server keeps them: layers in order, K then V."""
    return b"".join(pattern(layer, segment, block) for layer in range(NUM_LAYERS) for segment in range(2))


def save(target, instance, count):
    count = int(count)
    client = EngineClient(target, timeout=60)
    tensors = make_layers(0, fill_blocks=range(count))
    wrappers, reply = register(client, instance, 0, tensors)
    hashes = [uuid.uuid4().bytes + bytes([b]) for b in range(count)]
    saves = [pb.SaveLayer(layer_name=name, block_ids=list(range(count)), block_hashes=hashes)
             for name in LAYER_NAMES]
    out = {"register": reply.status.ok,
           "save": client.save(instance_id=instance, tp_rank=0, device_id=0, saves=saves).status.ok,
           "hashes": [h.hex() for h in hashes]}
    out["unregister"] = status_of(lambda: client.unregister_context(instance_id=instance))
    client.close()
    del wrappers
    print(json.dumps(out))


def query_same_request(client, instance, hashes, req_id):
    """Queries under one request id until every block is ready; the outcome
    kinds seen, in order (runs of one kind collapsed), and the ready answer."""
    seen = []
    deadline = time.monotonic() + QUERY_DEADLINE
    while time.monotonic() < deadline:
        reply = client.query_prefetch(instance_id=instance, block_hashes=hashes, req_id=req_id)
        kind = reply.WhichOneof("outcome")
        if not seen or seen[-1] != kind:
            seen.append(kind)
        if kind == "ready":
            if reply.ready.hit_blocks >= len(hashes):
                return seen, reply.ready
            if reply.ready.lease:
                client.release(lease=reply.ready.lease)
            seen.append("short:%d" % reply.ready.hit_blocks)
        time.sleep(0.005)
    raise RuntimeError("the server never held the %d blocks; answers: %s" % (len(hashes), seen))


def load(target, instance, *hex_hashes):
    hashes = [bytes.fromhex(h) for h in hex_hashes]
    count = len(hashes)
    out = {}
    client = EngineClient(target, timeout=60)
    tensors = make_layers(0)  # zeroed
    wrappers, reply = register(client, instance, 0, tensors)
    out["register"] = reply.status.ok
    out["outcomes"], ready = query_same_request(client, instance, hashes, "ssd-" + uuid.uuid4().hex)
    out["hit_blocks"] = ready.hit_blocks

    targets = [NUM_BLOCKS - 1 - b for b in range(count)]
    with LoadStateRecord.create() as record:
        client.load(instance_id=instance, tp_rank=0, device_id=0, load_state_shm=record.name,
                    layer_names=LAYER_NAMES, loads=[pb.LeaseLoad(lease=ready.lease, block_ids=targets)])
        out["load_state"] = record.wait(timeout=60)

    mismatched, untouched_dirty = [], 0
    zero = bytes(BLOCK_BYTES)
    for layer, t in enumerate(tensors):
        for segment in range(2):
            for block in range(NUM_BLOCKS):
                got = t.read_bytes(offset(segment, block), BLOCK_BYTES)
                if block in targets:
                    if got != pattern(layer, segment, NUM_BLOCKS - 1 - block):
                        mismatched.append([layer, segment, block])
                elif got != zero:
                    untouched_dirty += 1
    out["mismatched"] = mismatched
    out["untouched_dirty"] = untouched_dirty
    # The load consumed the lease.
    out["release_after_load"] = status_of(lambda: client.release(lease=ready.lease))
    out["unregister"] = status_of(lambda: client.unregister_context(instance_id=instance))
    client.close()
    del wrappers
    print(json.dumps(out))


def main():
    command, target, instance = sys.argv[1:4]
    {"save": save, "load": load}[command](target, instance, *sys.argv[4:])


if __name__ == "__main__":
    main()
