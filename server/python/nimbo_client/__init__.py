"""nimbo_client: what an inference-engine worker needs to use nimbo-engine-server.

- CudaIPCWrapper / wrap_tensors (ipc): the IPC handles of KV-cache tensors,
  in the form the server unpickles and opens.
- LoadStateRecord (load_state): the shared-memory record a Load completes.
- EngineClient (client): a thin gRPC client of nimbra.Engine; imported on
  first use, so the server, which imports this package to open handles,
  never loads gRPC.
- example: a complete worker, step by step (python3 -m nimbo_client.example
  --target HOST:PORT); proto/nimbra.proto tells what every field means.

The client needs the generated stubs nimbra_pb2 and nimbra_pb2_grpc
(<build>/proto/python) on the module search path, with grpcio and protobuf;
the IPC wrapper needs torch.
"""

from .ipc import CudaIPCWrapper, wrap_tensors
from .load_state import LOAD_DONE, LOAD_FAILED, LoadStateRecord

__all__ = ["CudaIPCWrapper", "EngineClient", "LOAD_DONE", "LOAD_FAILED", "LoadStateRecord",
           "wrap_tensors"]


def __getattr__(name):
    if name == "EngineClient":
        from .client import EngineClient
        return EngineClient
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
