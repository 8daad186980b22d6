"""A complete inference-engine worker, step by step: register the KV-cache
layers, save a prompt's blocks, query the prefix until it is ready, load the
blocks into other GPU blocks and wait for the load-state record.

One worker (tensor- and pipeline-parallel size 1) on one GPU, a small model:
4 layers, each one tensor [2, 16 blocks, 16 tokens, 2 KV heads, 64] of
float16, K half first (4 KiB per block and half). proto/nimbra.proto tells
what every field means.

Run against a server (on a host without a GPU, on the emulated one, see
emu/README.md):

    PYTHONPATH=server/python:build/proto/python \\
        emu/run /usr/bin/python3 -m nimbo_client.example --target 127.0.0.1:50055

It prints one JSON line (hit_blocks, load_state, ...) and exits with 0 when
the load-state record says done. The end-to-end tests run it, so it stays
true.
"""

import argparse
import hashlib
import json
import random
import sys
import time
import uuid

import grpc

from .client import EngineClient, messages
from .ipc import wrap_tensors
from .load_state import LOAD_DONE, LoadStateRecord

NUM_LAYERS = 4
NUM_BLOCKS = 16  # GPU blocks per layer tensor
BLOCK_TOKENS = 16
KV_HEADS = 2
HEAD_DIM = 64
PROMPT_BLOCKS = 8  # the prompt fills blocks 0..7; the load fills 8..15
NAMESPACE = "example-model/tp1/fp16"  # the model and its KV layout: who may share blocks
LAYER_NAMES = ["model.layers.%d.self_attn" % i for i in range(NUM_LAYERS)]
POLL_SECONDS = 0.005


def make_kv_tensors(device):
    """The model's KV cache: one tensor per layer, K half then V half."""
    import torch
    return [torch.zeros([2, NUM_BLOCKS, BLOCK_TOKENS, KV_HEADS, HEAD_DIM], dtype=torch.float16,
                        device="cuda:%d" % device)
            for _ in range(NUM_LAYERS)]


def kv_layout(tensor):
    """The registration fields of a contiguous layer tensor [2, num_blocks, ...]:
    two segments (K, V) per block, bytes_per_block bytes each, a block's V
    kv_stride_bytes after its K."""
    return dict(num_blocks=tensor.shape[1],
                bytes_per_block=tensor.stride(1) * tensor.element_size(),
                kv_stride_bytes=tensor.stride(0) * tensor.element_size(),
                segments=2)


def block_hashes(token_ids):
    """One key per full block of tokens, each chained to the one before, so a
    block's hash stands for the whole prefix up to it."""
    hashes, previous = [], b""
    for start in range(0, len(token_ids) - BLOCK_TOKENS + 1, BLOCK_TOKENS):
        block = b"".join(t.to_bytes(4, "little") for t in token_ids[start:start + BLOCK_TOKENS])
        previous = hashlib.blake2b(previous + block, digest_size=16).digest()
        hashes.append(previous)
    return hashes


def wait_until_serving(client, timeout=60.0):
    """Health answers once the server serves (it may still be starting)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            client.health()
            return
        except grpc.RpcError as e:
            if e.code() != grpc.StatusCode.UNAVAILABLE or time.monotonic() >= deadline:
                raise
        time.sleep(0.1)


def register(client, instance_id, device, tensors):
    """Step 1: the layers of this worker's GPU. Returns the IPC wrappers; keep
    them (and the tensors) alive while the server uses the memory."""
    wrappers, handles = wrap_tensors(tensors)
    layouts = [kv_layout(t) for t in tensors]
    client.register_context_batch(
        instance_id=instance_id, namespace=NAMESPACE, tp_rank=0, tp_size=1, world_size=1, pp_rank=0,
        device_id=device, num_layers=NUM_LAYERS, layer_names=LAYER_NAMES, wrapper_bytes=handles,
        layer_ids=list(range(NUM_LAYERS)),
        num_blocks=[l["num_blocks"] for l in layouts],
        bytes_per_block=[l["bytes_per_block"] for l in layouts],
        kv_stride_bytes=[l["kv_stride_bytes"] for l in layouts],
        segments=[l["segments"] for l in layouts])
    return wrappers


def save(client, instance_id, device, block_ids, hashes):
    """Step 3: every layer's blocks under their hashes. Answered once the copy
    out of GPU memory is done; the blocks are queryable a moment later."""
    client.save(instance_id=instance_id, tp_rank=0, pp_rank=0, device_id=device, saves=[
        messages.SaveLayer(layer_name=name, block_ids=block_ids, block_hashes=hashes) for name in LAYER_NAMES])


def query_until_ready(client, instance_id, hashes, req_id, want, timeout=60.0):
    """Step 4: QueryPrefetch with one req_id until the answer is ready with at
    least `want` blocks. `loading` means a fetch (SSD or peer) runs for this
    req_id: ask again with the same req_id. A ready answer with fewer blocks
    right after our own Save means the server has not sealed them yet; its
    lease is given back and we ask again (an engine that did not just save
    would use what is ready). Returns the QueryReady and the number of calls."""
    deadline = time.monotonic() + timeout
    calls = 0
    while True:
        reply = client.query_prefetch(instance_id=instance_id, block_hashes=hashes, req_id=req_id)
        calls += 1
        if reply.WhichOneof("outcome") == "ready":
            if reply.ready.hit_blocks >= want:
                return reply.ready, calls
            if reply.ready.lease:
                client.release(lease=reply.ready.lease)
        if time.monotonic() >= deadline:
            raise TimeoutError("the server held fewer than %d blocks after %d queries" % (want, calls))
        time.sleep(POLL_SECONDS)


def load(client, instance_id, device, lease, block_ids, timeout=60.0):
    """Step 5: the leased blocks into `block_ids` of every layer. The call
    returns once the copy is queued; the record says when it is done (1) or
    failed (-1)."""
    with LoadStateRecord.create() as record:
        client.load(instance_id=instance_id, tp_rank=0, device_id=device, load_state_shm=record.name,
                    layer_names=LAYER_NAMES, loads=[messages.LeaseLoad(lease=lease, block_ids=block_ids)])
        return record.wait(timeout=timeout)


def run(target, device=0, prefill=None, check=None):
    """The whole worker against the server at `target`. `prefill(tensors,
    block_ids)` stands in for the model writing the prompt's K and V;
    `check(tensors, source_ids, target_ids)` may look at the loaded blocks.
    Returns what the steps answered."""
    instance_id = "example-%s" % uuid.uuid4().hex[:12]
    prompt_ids = list(range(PROMPT_BLOCKS))
    target_ids = list(range(PROMPT_BLOCKS, 2 * PROMPT_BLOCKS))
    # A prompt of its own each run: the same tokens under the same namespace
    # give the same hashes, so a second run would find the first run's blocks
    # cached and its Save would skip them.
    prompt = [random.randrange(32000) for _ in range(PROMPT_BLOCKS * BLOCK_TOKENS)]
    with EngineClient(target, timeout=60) as client:
        wait_until_serving(client)
        # 1. Register this GPU's layers; 2. open the instance's session.
        tensors = make_kv_tensors(device)
        wrappers = register(client, instance_id, device, tensors)
        session = client.session(instance_id=instance_id, namespace=NAMESPACE, tp_size=1, world_size=1)
        try:
            session.initial_metadata()  # the stream is open
            # The model ran the prompt: its K and V are in blocks 0..7.
            if prefill is not None:
                prefill(tensors, prompt_ids)
            # 3. Save them under the prompt's block hashes.
            save(client, instance_id, device, prompt_ids, block_hashes(prompt))
            # 4. A later request starts with the same prompt and goes on for
            # two more blocks, which nobody saved: the server holds 8 of 10.
            asked = block_hashes(prompt + list(range(2 * BLOCK_TOKENS)))
            ready, calls = query_until_ready(client, instance_id, asked, "req-" + uuid.uuid4().hex, PROMPT_BLOCKS)
            # 5. Load the held prefix into the new request's blocks 8..15.
            state = load(client, instance_id, device, ready.lease, target_ids[:ready.hit_blocks])
            if check is not None:
                check(tensors, prompt_ids, target_ids)
            # 6. Done with the instance (ending the session would do it too).
            client.unregister_context(instance_id=instance_id)
        finally:
            session.cancel()
        del wrappers
    return dict(instance_id=instance_id, asked_blocks=len(asked), hit_blocks=ready.hit_blocks,
                query_calls=calls, lease_bytes=len(ready.lease), load_state=state)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target", default="127.0.0.1:50055", help="the server's --addr")
    parser.add_argument("--device", type=int, default=0, help="CUDA device index of this worker's GPU")
    args = parser.parse_args(argv)
    outcome = run(args.target, args.device)
    print(json.dumps(outcome))
    return 0 if outcome["load_state"] == LOAD_DONE else 1


if __name__ == "__main__":
    sys.exit(main())
