"""EngineClient against an in-process nimbra.Engine servicer on the loopback:
every method sends its request as given and returns the reply; failures are
grpc.RpcError with the server's status."""

import threading
import unittest
from concurrent import futures

import grpc
import nimbra_pb2 as pb
import nimbra_pb2_grpc

from nimbo_client import EngineClient
from nimbo_client.client import CLIENT_VERSION

OK = pb.ResponseStatus(ok=True)


class RecordingEngine(nimbra_pb2_grpc.EngineServicer):
    def __init__(self):
        self.requests = {}
        self.session_opened = threading.Event()
        self.session_closed = threading.Event()

    def _keep(self, name, request):
        self.requests[name] = request

    def RegisterContextBatch(self, request, context):
        self._keep("RegisterContextBatch", request)
        if request.client_version != CLIENT_VERSION:
            context.abort(grpc.StatusCode.FAILED_PRECONDITION, "Nimbra version mismatch")
        return pb.RegisterContextResponse(status=OK)

    def Save(self, request, context):
        self._keep("Save", request)
        return pb.SaveResponse(status=OK)

    def Load(self, request, context):
        self._keep("Load", request)
        return pb.LoadResponse(status=OK)

    def QueryPrefetch(self, request, context):
        self._keep("QueryPrefetch", request)
        return pb.QueryResponse(ready=pb.QueryReady(hit_blocks=2, lease=b"L" * 16))

    def Release(self, request, context):
        self._keep("Release", request)
        return pb.ReleaseResponse()

    def UnregisterContext(self, request, context):
        self._keep("UnregisterContext", request)
        context.abort(grpc.StatusCode.FAILED_PRECONDITION, "instance %s not found" % request.instance_id)

    def QueryBlocksForTransfer(self, request, context):
        self._keep("QueryBlocksForTransfer", request)
        return pb.QueryBlocksForTransferResponse(status=OK, transfer_session_id="s1", lock_timeout_secs=120)

    def ReleaseTransferLock(self, request, context):
        self._keep("ReleaseTransferLock", request)
        return pb.ReleaseTransferLockResponse(status=OK, released_blocks=3)

    def RdmaHandshake(self, request, context):
        self._keep("RdmaHandshake", request)
        return pb.RdmaHandshakeResponse(status=OK, handshake_metadata=b"meta")

    def Shutdown(self, request, context):
        self._keep("Shutdown", request)
        return pb.ShutdownResponse(status=OK)

    def Health(self, request, context):
        self._keep("Health", request)
        return pb.HealthResponse(status=OK)

    def Session(self, request, context):
        self._keep("Session", request)
        context.add_callback(self.session_closed.set)
        self.session_opened.set()
        self.session_closed.wait()
        return iter(())


class EngineClientTest(unittest.TestCase):
    def setUp(self):
        self.engine = RecordingEngine()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        nimbra_pb2_grpc.add_EngineServicer_to_server(self.engine, self.server)
        port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()
        self.client = EngineClient("127.0.0.1:%d" % port, timeout=30)

    def tearDown(self):
        self.client.close()
        self.server.stop(None)

    def test_every_method_sends_its_request_and_returns_the_reply(self):
        c = self.client
        reply = c.register_context_batch(instance_id="w0", namespace="ns", tp_size=1, world_size=1,
                                         device_id=0, num_layers=1, layer_names=["l0"],
                                         wrapper_bytes=[b"h"], layer_ids=[0], num_blocks=[4],
                                         bytes_per_block=[64], kv_stride_bytes=[0], segments=[1])
        self.assertTrue(reply.status.ok)
        sent = self.engine.requests["RegisterContextBatch"]
        self.assertEqual(sent.client_version, "0.22.8")
        self.assertEqual(list(sent.wrapper_bytes), [b"h"])

        self.assertTrue(c.save(instance_id="w0", device_id=0,
                               saves=[{"layer_name": "l0", "block_ids": [1], "block_hashes": [b"x"]}]).status.ok)
        self.assertEqual(self.engine.requests["Save"].saves[0].block_hashes, [b"x"])
        self.assertTrue(c.load(instance_id="w0", load_state_shm="rec", layer_names=["l0"],
                               loads=[pb.LeaseLoad(lease=b"L" * 16, block_ids=[1])]).status.ok)
        self.assertEqual(self.engine.requests["Load"].loads[0].block_ids, [1])
        query = c.query_prefetch(instance_id="w0", block_hashes=[b"a", b"b"], req_id="r")
        self.assertEqual(query.WhichOneof("outcome"), "ready")
        self.assertEqual(query.ready.hit_blocks, 2)
        c.release(lease=b"L" * 16)
        self.assertEqual(self.engine.requests["Release"].lease, b"L" * 16)
        self.assertEqual(c.query_blocks_for_transfer(namespace="ns", block_hashes=[b"a"],
                                                     requester_id="peer").transfer_session_id, "s1")
        self.assertEqual(c.release_transfer_lock(transfer_session_id="s1").released_blocks, 3)
        self.assertEqual(c.rdma_handshake(requester_id="peer", handshake_metadata=b"m").handshake_metadata,
                         b"meta")
        self.assertTrue(c.health().status.ok)
        self.assertTrue(c.shutdown().status.ok)

    def test_failures_carry_the_servers_status(self):
        with self.assertRaises(grpc.RpcError) as raised:
            self.client.unregister_context(instance_id="ghost")
        self.assertEqual(raised.exception.code(), grpc.StatusCode.FAILED_PRECONDITION)
        self.assertEqual(raised.exception.details(), "instance ghost not found")
        with self.assertRaises(grpc.RpcError) as raised:
            self.client.register_context_batch(instance_id="w0", client_version="0.1")
        self.assertEqual(raised.exception.code(), grpc.StatusCode.FAILED_PRECONDITION)

    def test_cancelling_the_session_tells_the_server(self):
        call = self.client.session(instance_id="w0", namespace="ns", tp_size=2, world_size=2)
        self.assertTrue(self.engine.session_opened.wait(30))
        self.assertFalse(self.engine.session_closed.is_set())
        call.cancel()
        self.assertTrue(self.engine.session_closed.wait(30))
        self.assertEqual(self.engine.requests["Session"].tp_size, 2)


if __name__ == "__main__":
    unittest.main()
