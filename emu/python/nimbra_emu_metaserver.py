"""A test MetaServer: the nimbra.MetaServer service, in memory.

Node sessions are keyed by (node, node_id). A heartbeat creates or refreshes
its session and answers stale_after_secs; a session without a heartbeat for
stale_after_secs expires and loses its hashes. InsertBlockHashes,
RemoveBlockHashes and a heartbeat from an expired session are answered with
FAILED_PRECONDITION (the heartbeat once: the next one starts a new session);
so are insertions and removals from a session never seen. QueryPrefixBlocks
answers, per node name, how many leading hashes of the request the node holds
(nodes holding none are left out). UnregisterNode drops the session and its
hashes.

For tests, each method can be made to fail with a chosen code, to answer
only after a delay, or to hang (never answer), a given number of times or
for good; QueryPrefixBlocks can answer a crafted node list. Every call is
logged (method, request summary, outcome) for inspection.

    server = MetaServer(stale_after_secs=30).start("127.0.0.1:0")
    server.fail("HeartbeatNode", grpc.StatusCode.FAILED_PRECONDITION, times=1)
    server.hashes("ns")  # {node: [hash, ...]}
    server.stop()

The generated stubs of nimbra.proto (<build>/proto/python) must be
importable: on PYTHONPATH, or found under $NIMBRA_BUILD_DIR (default
<repo>/build).
"""

import os
import sys
import threading
import time
from concurrent import futures

import grpc


def _import_stubs():
    try:
        import nimbra_pb2, nimbra_pb2_grpc  # noqa: F401
    except ImportError:
        repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        build = os.environ.get("NIMBRA_BUILD_DIR", os.path.join(repo, "build"))
        sys.path.insert(0, os.path.join(os.path.abspath(build), "proto", "python"))
    import nimbra_pb2, nimbra_pb2_grpc
    return nimbra_pb2, nimbra_pb2_grpc


pb, pb_grpc = _import_stubs()

METHODS = ("HeartbeatNode", "UnregisterNode", "InsertBlockHashes", "RemoveBlockHashes", "QueryPrefixBlocks")


class _Fault:
    def __init__(self, kind, code=None, seconds=0.0, times=None):
        self.kind = kind          # "fail", "delay" or "hang"
        self.code = code
        self.seconds = seconds
        self.times = times        # None: for good


class MetaServer(pb_grpc.MetaServerServicer):
    def __init__(self, stale_after_secs=30, clock=time.monotonic):
        self.stale_after_secs = stale_after_secs
        self._clock = clock
        self._cond = threading.Condition()
        self._sessions = {}       # (node, node_id) -> last heartbeat time
        self._expired = set()     # (node, node_id) whose next heartbeat is refused once
        self._hashes = {}         # (node, node_id) -> {namespace: set of bytes}
        self._faults = {}         # method -> [_Fault]
        self._crafted_nodes = None
        self._calls = []          # (method, summary dict, outcome text)
        self._release = threading.Event()
        self._server = None
        self.port = None

    # ----- control ---------------------------------------------------------

    def start(self, addr="127.0.0.1:0", workers=16, handlers=(), max_receive=None):
        """Serves on `addr`; `handlers` (generic gRPC handlers) go before the
        MetaServer's own, so a test may answer a method its own way.
        `max_receive` raises the longest request taken from gRPC's 4 MiB."""
        options = [] if max_receive is None else [("grpc.max_receive_message_length", max_receive)]
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=workers), handlers=list(handlers),
                                   options=options)
        pb_grpc.add_MetaServerServicer_to_server(self, self._server)
        self.port = self._server.add_insecure_port(addr)
        if self.port == 0:
            raise RuntimeError("cannot listen on %s" % addr)
        self._server.start()
        return self

    @property
    def uri(self):
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        self._release.set()
        if self._server is not None:
            self._server.stop(grace=None).wait()
            self._server = None

    def fail(self, method, code, times=None):
        self._add_fault(method, _Fault("fail", code=code, times=times))

    def delay(self, method, seconds, times=None):
        self._add_fault(method, _Fault("delay", seconds=seconds, times=times))

    def hang(self, method, times=None):
        """Never answers (until stop() or heal())."""
        self._release.clear()
        self._add_fault(method, _Fault("hang", times=times))

    def heal(self, method=None):
        with self._cond:
            if method is None:
                self._faults.clear()
            else:
                self._faults.pop(method, None)
        self._release.set()

    def craft_nodes(self, nodes):
        """QueryPrefixBlocks answers [(node, prefix_len), ...] as given (None: computed)."""
        with self._cond:
            self._crafted_nodes = None if nodes is None else list(nodes)

    def expire(self, node=None):
        """Expires every session (of `node`), as if its heartbeats had stopped."""
        with self._cond:
            for key in list(self._sessions):
                if node is None or key[0] == node:
                    self._drop(key, expired=True)

    # ----- inspection -----------------------------------------------------

    def sessions(self):
        with self._cond:
            self._sweep()
            return sorted(self._sessions)

    def hashes(self, namespace):
        """{node: sorted hashes} of live sessions in `namespace`."""
        with self._cond:
            self._sweep()
            out = {}
            for (node, _), spaces in self._hashes.items():
                held = spaces.get(namespace)
                if held:
                    out.setdefault(node, set()).update(held)
            return {node: sorted(held) for node, held in out.items()}

    def calls(self, method=None):
        with self._cond:
            return [c for c in self._calls if method is None or c[0] == method]

    def wait_for(self, predicate, timeout=30.0):
        """Waits until predicate(self) holds; its last value."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate(self)
            if value or time.monotonic() >= deadline:
                return value
            with self._cond:
                self._cond.wait(0.05)

    # ----- service ----------------------------------------------------------

    def HeartbeatNode(self, request, context):
        key = (request.node, request.node_id)
        self._enter("HeartbeatNode", {"node": request.node, "node_id": request.node_id}, context)
        with self._cond:
            self._sweep()
            if key in self._expired:
                self._expired.discard(key)
                return self._refuse("HeartbeatNode", context, "session expired")
            self._sessions[key] = self._clock()
            self._hashes.setdefault(key, {})
            self._log("HeartbeatNode", {"node": request.node}, "ok")
        return pb.HeartbeatNodeResponse(stale_after_secs=self.stale_after_secs)

    def UnregisterNode(self, request, context):
        key = (request.node, request.node_id)
        self._enter("UnregisterNode", {"node": request.node, "node_id": request.node_id}, context)
        with self._cond:
            removed = sum(len(v) for v in self._hashes.get(key, {}).values())
            self._drop(key, expired=False)
            self._log("UnregisterNode", {"node": request.node, "node_id": request.node_id}, "ok")
        return pb.UnregisterNodeResponse(removed_owners=removed)

    def InsertBlockHashes(self, request, context):
        return self._change("InsertBlockHashes", request, context, insert=True)

    def RemoveBlockHashes(self, request, context):
        return self._change("RemoveBlockHashes", request, context, insert=False)

    def QueryPrefixBlocks(self, request, context):
        hashes = list(request.block_hashes)
        self._enter("QueryPrefixBlocks", {"namespace": request.namespace, "count": len(hashes)}, context)
        with self._cond:
            self._sweep()
            if self._crafted_nodes is not None:
                nodes = self._crafted_nodes
            else:
                held = {}
                for (node, _), spaces in self._hashes.items():
                    held.setdefault(node, set()).update(spaces.get(request.namespace, ()))
                nodes = []
                for node in sorted(held):
                    n = 0
                    while n < len(hashes) and hashes[n] in held[node]:
                        n += 1
                    if n:
                        nodes.append((node, n))
            self._log("QueryPrefixBlocks", {"namespace": request.namespace}, "ok")
        return pb.QueryPrefixBlocksResponse(
            nodes=[pb.NodePrefixResult(node=node, prefix_len=n) for node, n in nodes])

    # ----- internals --------------------------------------------------------

    def _change(self, method, request, context, insert):
        key = (request.node, request.node_id)
        hashes = list(request.block_hashes)
        self._enter(method, {"namespace": request.namespace, "count": len(hashes)}, context)
        with self._cond:
            self._sweep()
            if key not in self._sessions:
                return self._refuse(method, context, "unknown session")
            held = self._hashes[key].setdefault(request.namespace, set())
            before = len(held)
            if insert:
                held.update(hashes)
            else:
                held.difference_update(hashes)
            changed = abs(len(held) - before)
            self._log(method, {"namespace": request.namespace, "count": len(hashes), "hashes": hashes}, "ok")
        status = pb.ResponseStatus(ok=True)
        if insert:
            return pb.InsertBlockHashesResponse(status=status, inserted_count=changed)
        return pb.RemoveBlockHashesResponse(status=status, removed_count=changed)

    def _add_fault(self, method, fault):
        if method not in METHODS:
            raise ValueError("unknown method %s" % method)
        with self._cond:
            self._faults.setdefault(method, []).append(fault)

    def _enter(self, method, summary, context):
        """Applies the method's first fault, if any: aborts, sleeps or hangs."""
        with self._cond:
            faults = self._faults.get(method) or []
            fault = faults[0] if faults else None
            if fault is not None and fault.times is not None:
                fault.times -= 1
                if fault.times <= 0:
                    faults.pop(0)
        if fault is None:
            return
        if fault.kind == "fail":
            with self._cond:
                self._log(method, summary, "fail %s" % fault.code.name)
            context.abort(fault.code, "injected failure")
        if fault.kind == "delay":
            time.sleep(fault.seconds)
        if fault.kind == "hang":
            with self._cond:
                self._log(method, summary, "hang")
            # Until released, or until the caller gives up on the call.
            while not self._release.wait(0.05) and context.is_active():
                pass
            context.abort(grpc.StatusCode.UNAVAILABLE, "metaserver stopping")

    def _refuse(self, method, context, why):
        self._log(method, {}, "FAILED_PRECONDITION")
        context.abort(grpc.StatusCode.FAILED_PRECONDITION, why)

    def _sweep(self):
        now = self._clock()
        for key, last in list(self._sessions.items()):
            if now - last > self.stale_after_secs:
                self._drop(key, expired=True)

    def _drop(self, key, expired):
        self._sessions.pop(key, None)
        self._hashes.pop(key, None)
        if expired:
            self._expired.add(key)

    def _log(self, method, summary, outcome):
        self._calls.append((method, summary, outcome))
        self._cond.notify_all()


def main(argv=None):
    import argparse
    parser = argparse.ArgumentParser(prog="emu/metaserver", description=__doc__.split("\n\n")[0])
    parser.add_argument("--addr", required=True, help="HOST:PORT to listen on (port 0: any)")
    parser.add_argument("--stale-after-secs", type=int, default=30)
    parser.add_argument("--fail", action="append", default=[], metavar="METHOD=CODE[:TIMES]",
                        help="answer METHOD with the gRPC code (e.g. FAILED_PRECONDITION)")
    parser.add_argument("--delay", action="append", default=[], metavar="METHOD=SECONDS",
                        help="answer METHOD only after SECONDS")
    parser.add_argument("--hang", action="append", default=[], metavar="METHOD", help="never answer METHOD")
    parser.add_argument("--nodes", metavar="NODE=LEN,...",
                        help="answer QueryPrefixBlocks with this node list")
    args = parser.parse_args(argv)
    server = MetaServer(stale_after_secs=args.stale_after_secs)
    for spec in args.fail:
        method, _, rest = spec.partition("=")
        code, _, times = rest.partition(":")
        server.fail(method, getattr(grpc.StatusCode, code), times=int(times) if times else None)
    for spec in args.delay:
        method, _, seconds = spec.partition("=")
        server.delay(method, float(seconds))
    for method in args.hang:
        server.hang(method)
    if args.nodes is not None:
        nodes = []
        for item in filter(None, args.nodes.split(",")):
            node, _, n = item.rpartition("=")
            nodes.append((node, int(n)))
        server.craft_nodes(nodes)
    server.start(args.addr)
    print("MetaServer listening on port %d" % server.port, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
