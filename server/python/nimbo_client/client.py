"""A thin client of the nimbra.Engine gRPC service.

One method per service method; keyword arguments are the request message's
fields (nested messages may be given as messages or dicts), and the reply
message is returned as it came. A failed call raises grpc.RpcError with the
server's status code and message. The stubs (nimbra_pb2, nimbra_pb2_grpc) are
generated at build time into <build>/proto/python, which must be on the
module search path.

    with EngineClient("127.0.0.1:50055") as client:
        wrappers, handles = wrap_tensors(layer_tensors)
        client.register_context_batch(instance_id="w0", ..., wrapper_bytes=handles)
        session = client.session(instance_id="w0", namespace="ns", tp_size=1, world_size=1)
        ...
        session.cancel()   # the server drops the instance's registrations
"""

import grpc

import nimbra_pb2 as messages  # noqa: F401 -- re-exported for building nested messages
import nimbra_pb2_grpc

__all__ = ["EngineClient", "CLIENT_VERSION", "MAX_MESSAGE_BYTES", "messages"]

# The version the server requires in RegisterContextRequest.client_version.
CLIENT_VERSION = "0.22.8"
# The server's message size limit, each way.
MAX_MESSAGE_BYTES = 64 << 20


class EngineClient:
    def __init__(self, target="127.0.0.1:50055", timeout=None, channel=None):
        """``timeout`` (seconds) applies to every unary call; ``channel`` replaces
        the plain-text channel to ``target``."""
        if channel is None:
            channel = grpc.insecure_channel(target, options=[
                ("grpc.max_send_message_length", MAX_MESSAGE_BYTES),
                ("grpc.max_receive_message_length", MAX_MESSAGE_BYTES),
            ])
        self._channel = channel
        self._stub = nimbra_pb2_grpc.EngineStub(channel)
        self._timeout = timeout

    def _unary(self, method, request):
        return getattr(self._stub, method)(request, timeout=self._timeout)

    def register_context_batch(self, **fields):
        fields.setdefault("client_version", CLIENT_VERSION)
        return self._unary("RegisterContextBatch", messages.RegisterContextRequest(**fields))

    def save(self, **fields):
        return self._unary("Save", messages.SaveRequest(**fields))

    def load(self, **fields):
        return self._unary("Load", messages.LoadRequest(**fields))

    def query_prefetch(self, **fields):
        return self._unary("QueryPrefetch", messages.QueryRequest(**fields))

    def release(self, **fields):
        return self._unary("Release", messages.ReleaseRequest(**fields))

    def unregister_context(self, **fields):
        return self._unary("UnregisterContext", messages.UnregisterRequest(**fields))

    def query_blocks_for_transfer(self, **fields):
        return self._unary("QueryBlocksForTransfer", messages.QueryBlocksForTransferRequest(**fields))

    def release_transfer_lock(self, **fields):
        return self._unary("ReleaseTransferLock", messages.ReleaseTransferLockRequest(**fields))

    def rdma_handshake(self, **fields):
        return self._unary("RdmaHandshake", messages.RdmaHandshakeRequest(**fields))

    def shutdown(self):
        return self._unary("Shutdown", messages.ShutdownRequest())

    def health(self):
        return self._unary("Health", messages.HealthRequest())

    def session(self, **fields):
        """Opens the instance's session stream and returns the call; it stays
        open until ``cancel()`` (or until this client's channel closes)."""
        return self._stub.Session(messages.SessionRequest(**fields))

    def close(self):
        self._channel.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
