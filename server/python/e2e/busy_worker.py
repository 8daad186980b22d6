"""A worker that keeps its Session open and works in a loop, for tests of the
server under honest load, run as its own process.

    busy_worker.py TARGET INSTANCE

Registers the layout of worker.py on GPU 0, opens the instance's Session,
prints "ready", then repeats rounds, a few milliseconds apart, until its
standard input closes: save blocks 0..3 under new hashes, query until they
are held, load them into blocks 4..7 (cleared first; the Load uses the lease
up), check every byte. Then it prints one JSON line: the rounds done, every
failure seen (an RPC error, a load state other than 1, a wrong byte) and
whether its Session had ended.
"""

import json
import sys
import threading
import uuid

import grpc

import nimbra_pb2 as pb
from nimbo_client import EngineClient, LoadStateRecord
from worker import (BLOCK_BYTES, LAYER_NAMES, make_layers, offset, pattern, query_until_ready,
                    register)

ZEROS = bytes(4 * BLOCK_BYTES)


def one_round(client, instance, tensors):
    """The failures of one round."""
    hashes = [uuid.uuid4().bytes + bytes([b]) for b in range(4)]
    saves = [pb.SaveLayer(layer_name=name, block_ids=[0, 1, 2, 3], block_hashes=hashes) for name in LAYER_NAMES]
    if not client.save(instance_id=instance, tp_rank=0, device_id=0, saves=saves).status.ok:
        return ["save answered a failed status"]
    ready = query_until_ready(client, instance, hashes, "req-" + uuid.uuid4().hex, 4)
    for t in tensors:
        for segment in range(2):
            t.write_bytes(offset(segment, 4), ZEROS)
    failures = []
    with LoadStateRecord.create() as record:
        client.load(instance_id=instance, tp_rank=0, device_id=0, load_state_shm=record.name,
                    layer_names=LAYER_NAMES, loads=[pb.LeaseLoad(lease=ready.lease, block_ids=[4, 5, 6, 7])])
        state = record.wait(timeout=60)
    if state != 1:
        failures.append("load state %d" % state)
    wrong = sum(t.read_bytes(offset(segment, block + 4), BLOCK_BYTES) != pattern(layer, segment, block)
                for layer, t in enumerate(tensors) for segment in range(2) for block in range(4))
    if wrong:
        failures.append("%d blocks loaded wrong" % wrong)
    return failures


def main():
    target, instance = sys.argv[1:3]
    client = EngineClient(target, timeout=120)
    tensors = make_layers(0, fill_blocks=range(4))
    wrappers, _ = register(client, instance, 0, tensors)
    session = client.session(instance_id=instance, namespace="e2e", tp_size=1, world_size=1)
    session.initial_metadata()
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    print("ready", flush=True)

    out = {"rounds": 0, "failures": []}
    while not stop.is_set():
        try:
            failures = one_round(client, instance, tensors)
        except grpc.RpcError as e:
            failures = ["%s: %s" % (e.code().name, e.details())]
        except RuntimeError as e:
            failures = [str(e)]
        out["rounds"] += 1
        out["failures"] += failures
        stop.wait(0.01)
    out["failure_count"] = len(out["failures"])
    del out["failures"][20:]
    out["session_ended"] = session.done()
    session.cancel()
    client.close()
    del wrappers
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
