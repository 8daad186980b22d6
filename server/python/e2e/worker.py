"""An inference-engine worker for the end-to-end tests, run as its own
process against a running server (the emulated torch on the emulated GPUs).

    worker.py roundtrip TARGET INSTANCE   register, save, query, load and
                                          verify, release, unregister; prints
                                          one JSON line with what it saw
    worker.py hold TARGET INSTANCE        register and open the session, print
                                          "ready", then wait until killed
    worker.py save_as TARGET INSTANCE     save 4 blocks as the rank the
                                          environment names, print "ready",
                                          then wait until killed
    worker.py load_as TARGET INSTANCE     query and load those blocks; prints
                                          one JSON line with what it saw
    worker.py ranks_after_refusals TARGET INSTANCE
                                          both ranks of a tp-2 instance save,
                                          Loads that name a wrong rank,
                                          device, layer, lease, block count or
                                          block are sent, then each rank's
                                          own; prints one JSON line

Each layer is one tensor [2, NUM_BLOCKS, BLOCK_BYTES] (K half, then V half),
registered with two segments KV_STRIDE apart; block b of layer l holds a
pattern made from (l, segment, b). The layout is 4 layers of 8 blocks of
4096 bytes unless the environment says otherwise: NIMBO_E2E_LAYERS,
NIMBO_E2E_BLOCKS, NIMBO_E2E_BLOCK_BYTES.
"""

import json
import os
import sys
import time
import uuid

import grpc
import torch

import nimbra_pb2 as pb
from nimbo_client import EngineClient, LoadStateRecord, wrap_tensors

NUM_LAYERS = int(os.environ.get("NIMBO_E2E_LAYERS", "4"))
NUM_BLOCKS = int(os.environ.get("NIMBO_E2E_BLOCKS", "8"))
BLOCK_BYTES = int(os.environ.get("NIMBO_E2E_BLOCK_BYTES", "4096"))
KV_STRIDE = NUM_BLOCKS * BLOCK_BYTES
LAYER_NAMES = ["model.layers.%d.self_attn" % i for i in range(NUM_LAYERS)]

# Byte i of a pattern is (start + i) % 251: every pattern is a window of this.
_CYCLE = bytes(i % 251 for i in range(251 + BLOCK_BYTES))


def pattern(layer, segment, block):
    start = (layer * 37 + segment * 101 + block * 7) % 251
    return _CYCLE[start:start + BLOCK_BYTES]


def offset(segment, block):
    return segment * KV_STRIDE + block * BLOCK_BYTES


def run_of(blocks):
    """(first, count) when `blocks` are consecutive, else None."""
    blocks = list(blocks)
    if blocks and blocks == list(range(blocks[0], blocks[0] + len(blocks))):
        return blocks[0], len(blocks)
    return None


def make_layers(device, fill_blocks=()):
    tensors = []
    run = run_of(fill_blocks)
    for layer in range(NUM_LAYERS):
        t = torch.zeros([2, NUM_BLOCKS, BLOCK_BYTES], dtype=torch.uint8, device="cuda:%d" % device)
        for segment in range(2):
            if run:
                # Consecutive blocks are consecutive in the tensor: one write.
                first, count = run
                t.write_bytes(offset(segment, first),
                              b"".join(pattern(layer, segment, b) for b in range(first, first + count)))
                continue
            for block in fill_blocks:
                t.write_bytes(offset(segment, block), pattern(layer, segment, block))
        tensors.append(t)
    return tensors


def register(client, instance, device, tensors, tp_rank=0, tp_size=1, world_size=1, namespace="e2e", pp_rank=0):
    wrappers, handles = wrap_tensors(tensors)
    reply = client.register_context_batch(
        instance_id=instance, namespace=namespace, tp_rank=tp_rank, tp_size=tp_size, world_size=world_size,
        pp_rank=pp_rank,
        device_id=device, num_layers=NUM_LAYERS, layer_names=LAYER_NAMES, wrapper_bytes=handles,
        layer_ids=list(range(NUM_LAYERS)), num_blocks=[NUM_BLOCKS] * NUM_LAYERS,
        bytes_per_block=[BLOCK_BYTES] * NUM_LAYERS, kv_stride_bytes=[KV_STRIDE] * NUM_LAYERS,
        segments=[2] * NUM_LAYERS)
    return wrappers, reply


def status_of(call):
    try:
        call()
        return ["OK", ""]
    except grpc.RpcError as e:
        return [e.code().name, e.details()]


def query_until_ready(client, instance, hashes, req_id, want):
    """Queries until `want` leading blocks are held: the insert worker seals
    saved blocks after Save has answered. Leases of shorter answers are
    released."""
    for attempt in range(2000):
        reply = client.query_prefetch(instance_id=instance, block_hashes=hashes, req_id="%s-%d" % (req_id, attempt))
        if reply.WhichOneof("outcome") == "ready":
            if reply.ready.hit_blocks >= want:
                return reply.ready
            if reply.ready.lease:
                client.release(lease=reply.ready.lease)
        time.sleep(0.005)
    raise RuntimeError("the server never held %d blocks" % want)


def roundtrip(target, instance):
    out = {}
    client = EngineClient(target, timeout=60)
    tensors = make_layers(0, fill_blocks=range(4))
    wrappers, reply = register(client, instance, 0, tensors)
    out["register"] = reply.status.ok
    session = client.session(instance_id=instance, namespace="e2e", tp_size=1, world_size=1)

    hashes = [uuid.uuid4().bytes + bytes([b]) for b in range(4)]
    saves = [pb.SaveLayer(layer_name=name, block_ids=[0, 1, 2, 3], block_hashes=hashes) for name in LAYER_NAMES]
    out["save"] = client.save(instance_id=instance, tp_rank=0, device_id=0, saves=saves).status.ok

    ready = query_until_ready(client, instance, hashes + [b"never-saved"], "req-" + uuid.uuid4().hex, 4)
    out["hit_blocks"] = ready.hit_blocks
    out["lease_len"] = len(ready.lease)

    # Refused loads leave the client's record as it was.
    with LoadStateRecord.create(initial_state=7) as record:
        bad_lease = [pb.LeaseLoad(lease=ready.lease[:15], block_ids=[4, 5, 6, 7])]
        out["load_short_lease"] = status_of(lambda: client.load(
            instance_id=instance, tp_rank=0, device_id=0, load_state_shm=record.name, layer_names=LAYER_NAMES,
            loads=bad_lease))
        out["load_negative_device"] = status_of(lambda: client.load(
            instance_id=instance, tp_rank=0, device_id=-1, load_state_shm=record.name, layer_names=LAYER_NAMES,
            loads=[pb.LeaseLoad(lease=ready.lease, block_ids=[4, 5, 6, 7])]))
        out["record_after_refusals"] = record.read_state()
    good = [pb.LeaseLoad(lease=ready.lease, block_ids=[4, 5, 6, 7])]
    out["load_missing_record"] = status_of(lambda: client.load(
        instance_id=instance, tp_rank=0, device_id=0, load_state_shm="nimbo-no-such-record", layer_names=LAYER_NAMES,
        loads=good))
    out["load_bad_record_name"] = status_of(lambda: client.load(
        instance_id=instance, tp_rank=0, device_id=0, load_state_shm="../../etc/passwd", layer_names=LAYER_NAMES,
        loads=good))

    # The real load: blocks 0..3 come back into blocks 4..7.
    with LoadStateRecord.create() as record:
        client.load(instance_id=instance, tp_rank=0, device_id=0, load_state_shm=record.name,
                    layer_names=LAYER_NAMES, loads=good)
        out["load_state"] = record.wait(timeout=60)
    mismatches = 0
    for layer, t in enumerate(tensors):
        for segment in range(2):
            for block in range(4):
                if t.read_bytes(offset(segment, block + 4), BLOCK_BYTES) != pattern(layer, segment, block):
                    mismatches += 1
    out["mismatched_blocks"] = mismatches

    again = query_until_ready(client, instance, hashes, "req-" + uuid.uuid4().hex, 4)
    out["release"] = status_of(lambda: client.release(lease=again.lease))
    out["release_again"] = status_of(lambda: client.release(lease=again.lease))
    out["unregister"] = status_of(lambda: client.unregister_context(instance_id=instance))
    out["unregister_again"] = status_of(lambda: client.unregister_context(instance_id=instance))
    session.cancel()
    client.close()
    del wrappers
    print(json.dumps(out))


def hold(target, instance):
    client = EngineClient(target, timeout=60)
    tensors = make_layers(0)
    wrappers, _ = register(client, instance, 0, tensors)
    session = client.session(instance_id=instance, namespace="e2e", tp_size=1, world_size=1)
    # The session is open once its headers arrived.
    session.initial_metadata()
    print("ready", flush=True)
    while True:
        time.sleep(3600)
    del session, wrappers  # never reached


def save_and_hold(target, instance):
    """Registers, saves 4 blocks, queries them (ready), then holds its session."""
    client = EngineClient(target, timeout=60)
    tensors = make_layers(0, fill_blocks=range(4))
    wrappers, _ = register(client, instance, 0, tensors)
    session = client.session(instance_id=instance, namespace="e2e", tp_size=1, world_size=1)
    session.initial_metadata()
    hashes = [uuid.uuid4().bytes + bytes([b]) for b in range(4)]
    saves = [pb.SaveLayer(layer_name=name, block_ids=[0, 1, 2, 3], block_hashes=hashes) for name in LAYER_NAMES]
    client.save(instance_id=instance, tp_rank=0, device_id=0, saves=saves)
    query_until_ready(client, instance, hashes, "req-" + uuid.uuid4().hex, 4)
    print("ready", flush=True)
    while True:
        time.sleep(3600)
    del session, wrappers  # never reached


def layout_hashes():
    seed = os.environ["NIMBO_E2E_HASH_SEED"].encode()
    return [seed + bytes([b]) for b in range(4)]


def layout_options():
    tp_size = int(os.environ.get("NIMBO_E2E_TP_SIZE", "1"))
    return dict(tp_rank=int(os.environ.get("NIMBO_E2E_TP_RANK", "0")), tp_size=tp_size, world_size=tp_size,
                namespace=os.environ.get("NIMBO_E2E_NAMESPACE", "e2e"))


def save_as(target, instance):
    """As save_and_hold, with the rank, namespace and hashes the environment
    gives (NIMBO_E2E_TP_RANK, NIMBO_E2E_TP_SIZE, NIMBO_E2E_NAMESPACE,
    NIMBO_E2E_HASH_SEED, NIMBO_E2E_DEVICE); the blocks are sealed once every
    rank has saved, so it does not query. Its save waits until every rank has
    registered."""
    client = EngineClient(target, timeout=60)
    device = int(os.environ.get("NIMBO_E2E_DEVICE", "0"))
    options = layout_options()
    tensors = make_layers(device, fill_blocks=range(4))
    wrappers, _ = register(client, instance, device, tensors, **options)
    session = client.session(instance_id=instance, namespace=options["namespace"], tp_size=options["tp_size"],
                             world_size=options["world_size"])
    session.initial_metadata()
    saves = [pb.SaveLayer(layer_name=name, block_ids=[0, 1, 2, 3], block_hashes=layout_hashes())
             for name in LAYER_NAMES]
    # A save needs every rank registered: the others may still be starting.
    for _ in range(2000):
        try:
            client.save(instance_id=instance, tp_rank=options["tp_rank"], device_id=device, saves=saves)
            break
        except grpc.RpcError as e:
            if "incomplete KV registration" not in e.details():
                raise
            time.sleep(0.01)
    print("ready", flush=True)
    while True:
        time.sleep(3600)
    del session, wrappers  # never reached


def load_as(target, instance):
    """Registers the layout the environment gives (as save_as), queries the
    hashes of NIMBO_E2E_HASH_SEED until all 4 are held, loads them into
    blocks 4..7 and prints what it saw: the hit, the Load's status, the
    record's state and the blocks 4..7 changed."""
    out = {}
    client = EngineClient(target, timeout=60)
    options = layout_options()
    tensors = make_layers(0)
    wrappers, _ = register(client, instance, 0, tensors, **options)
    # As a real worker: its Session stays open for its whole life.
    session = client.session(instance_id=instance, namespace=options["namespace"], tp_size=options["tp_size"],
                             world_size=options["world_size"])
    session.initial_metadata()
    ready = query_until_ready(client, instance, layout_hashes(), "req-" + uuid.uuid4().hex, 4)
    out["hit_blocks"] = ready.hit_blocks
    with LoadStateRecord.create() as record:
        out["load"] = status_of(lambda: client.load(
            instance_id=instance, tp_rank=options["tp_rank"], device_id=0, load_state_shm=record.name,
            layer_names=LAYER_NAMES, loads=[pb.LeaseLoad(lease=ready.lease, block_ids=[4, 5, 6, 7])]))
        out["load_state"] = record.wait(timeout=60) if out["load"][0] == "OK" else record.read_state()
    zero = bytes(BLOCK_BYTES)
    out["changed_blocks"] = sum(1 for t in tensors for segment in range(2) for block in range(4, 8)
                                if t.read_bytes(offset(segment, block), BLOCK_BYTES) != zero)
    client.unregister_context(instance_id=instance)
    session.cancel()
    client.close()
    del wrappers
    print(json.dumps(out))


def ranks_after_refusals(target, instance):
    """Registers a tp-2 instance with rank r on device r (blocks 0..3 of each
    rank hold patterns of its own), saves from both and queries once. Sends
    Loads of that lease (and one more) which are refused for what they name,
    then each rank's own Load into blocks 4..7; prints each refusal's status and record
    state, each rank's Load status and record state, and the blocks of each
    rank that differ from what that rank saved."""
    out = {}
    client = EngineClient(target, timeout=60)
    tensors, wrappers = [], []
    for rank in range(2):
        layers = make_layers(rank)
        for layer, t in enumerate(layers):
            for segment in range(2):
                t.write_bytes(offset(segment, 0), b"".join(pattern(layer + rank * NUM_LAYERS, segment, block)
                                                           for block in range(4)))
        wrapped, _ = register(client, instance, rank, layers, tp_rank=rank, tp_size=2, world_size=2)
        tensors.append(layers)
        wrappers.append(wrapped)
    session = client.session(instance_id=instance, namespace="e2e", tp_size=2, world_size=2)
    session.initial_metadata()
    hashes = [uuid.uuid4().bytes + bytes([b]) for b in range(4)]
    saves = [pb.SaveLayer(layer_name=name, block_ids=[0, 1, 2, 3], block_hashes=hashes) for name in LAYER_NAMES]
    for rank in range(2):
        client.save(instance_id=instance, tp_rank=rank, device_id=rank, saves=saves)
    ready = query_until_ready(client, instance, hashes, "req-" + uuid.uuid4().hex, 4)
    loads = [pb.LeaseLoad(lease=ready.lease, block_ids=[4, 5, 6, 7])]

    def load(rank, device, layer_names, record, loads=loads):
        return status_of(lambda: client.load(instance_id=instance, tp_rank=rank, device_id=device,
                                             load_state_shm=record.name, layer_names=layer_names, loads=loads))

    refusals = [("rank at tp_size", 2, 0, LAYER_NAMES), ("the largest rank", 2**32 - 1, 1, LAYER_NAMES),
                ("rank out of range, no layers", 2, 0, []), ("the other rank's device", 1, 0, LAYER_NAMES),
                ("an unknown layer", 0, 0, LAYER_NAMES + ["model.layers.99.self_attn"]),
                ("an unknown second lease", 0, 0, LAYER_NAMES,
                 loads + [pb.LeaseLoad(lease=uuid.uuid4().bytes, block_ids=[0])]),
                ("a wrong count", 0, 0, LAYER_NAMES, [pb.LeaseLoad(lease=ready.lease, block_ids=[4, 5, 6])]),
                ("a block past the tensor", 0, 0, LAYER_NAMES,
                 [pb.LeaseLoad(lease=ready.lease, block_ids=[4, 5, 6, NUM_BLOCKS])])]
    out["refused"] = {}
    for what, rank, device, layer_names, *asked in refusals:
        with LoadStateRecord.create() as record:
            out["refused"][what] = load(rank, device, layer_names, record, *asked) + [record.read_state()]
    for rank in range(2):
        with LoadStateRecord.create() as record:
            status = load(rank, rank, LAYER_NAMES, record)
            out["load_%d" % rank] = status + [record.wait(timeout=60) if status[0] == "OK" else record.read_state()]
        out["mismatched_%d" % rank] = sum(
            1 for layer, t in enumerate(tensors[rank]) for segment in range(2) for block in range(4)
            if t.read_bytes(offset(segment, block + 4), BLOCK_BYTES) != pattern(layer + rank * NUM_LAYERS, segment,
                                                                                 block))
    client.unregister_context(instance_id=instance)
    session.cancel()
    client.close()
    del wrappers
    print(json.dumps(out))


def main():
    command, target, instance = sys.argv[1:4]
    {"roundtrip": roundtrip, "hold": hold, "save_and_hold": save_and_hold, "save_as": save_as,
     "load_as": load_as, "ranks_after_refusals": ranks_after_refusals}[command](target, instance)


if __name__ == "__main__":
    main()
