"""CudaIPCWrapper: a CUDA tensor's IPC handle in the form the server accepts.

The client wraps each KV-cache layer tensor and sends ``wrapper.to_bytes()``
(a pickle) in RegisterContextRequest.wrapper_bytes. The server unpickles it
with a restricted unpickler that resolves exactly two globals,
``nimbo_client.CudaIPCWrapper`` and
``torch.multiprocessing.reductions.rebuild_cuda_tensor``, and then calls
``to_tensor()``, which opens the client's GPU memory in the server.

The handle is torch's own: ``reduce_tensor(t)`` gives ``(rebuild_cuda_tensor,
args)``. The classes and the dtype inside ``args`` would pickle as further
torch globals, so the wrapper stores them by name and ``to_tensor()`` looks
them up again from a fixed table; everything else in ``args`` is plain data
(ints, bools, floats, bytes, strings, None and tuples of them).

The client must keep the tensor alive until the server has registered it (as
always with CUDA IPC); a wrapper made here holds a reference to it.
"""

import importlib
import pickle

__all__ = ["CudaIPCWrapper", "wrap_tensors"]

_STATE_VERSION = 1
_STATE_KEYS = frozenset(("version", "rebuild", "args"))
_MAX_DEPTH = 8

# Tensor and storage classes that reduce_tensor may name, as module.qualname.
_CLASS_NAMES = frozenset((
    "torch.Tensor",
    "torch.nn.parameter.Parameter",
    "torch.UntypedStorage",
    "torch.TypedStorage",
    "torch.storage.UntypedStorage",
    "torch.storage.TypedStorage",
))

_PLAIN_SCALARS = (int, bool, float, bytes, str, type(None))


def _check_plain(value, depth=0):
    if type(value) in _PLAIN_SCALARS:
        return value
    if type(value) is tuple and depth < _MAX_DEPTH:
        for item in value:
            _check_plain(item, depth + 1)
        return value
    raise ValueError("CudaIPCWrapper: unexpected value of type %s in the handle" % type(value).__name__)


def _plain(value, depth=0):
    """The value as plain data: tuple subclasses (torch.Size) become tuples."""
    if isinstance(value, tuple) and depth < _MAX_DEPTH:
        return tuple(_plain(item, depth + 1) for item in value)
    return _check_plain(value, depth)


def _is_dtype(value):
    torch = importlib.import_module("torch")
    return isinstance(value, torch.dtype)


def _encode(value):
    if isinstance(value, type):
        name = "%s.%s" % (value.__module__, value.__qualname__)
        if name not in _CLASS_NAMES:
            raise ValueError("CudaIPCWrapper: reduce_tensor named an unexpected class %s" % name)
        return ("class", name)
    if _is_dtype(value):
        return ("dtype", str(value).rpartition(".")[2])
    return ("value", _plain(value))


def _decode(entry):
    kind, value = entry
    if kind == "value":
        return value
    torch = importlib.import_module("torch")
    if kind == "class":
        module, _, name = value.rpartition(".")
        cls = getattr(importlib.import_module(module), name, None)
        if not isinstance(cls, type):
            raise ValueError("CudaIPCWrapper: class %s is not available here" % value)
        return cls
    dtype = getattr(torch, value, None)
    if not isinstance(dtype, torch.dtype):
        raise ValueError("CudaIPCWrapper: unknown dtype %r" % value)
    return dtype


def _check_entry(entry):
    if type(entry) is not tuple or len(entry) != 2 or type(entry[0]) is not str:
        raise ValueError("CudaIPCWrapper: malformed handle entry")
    kind, value = entry
    if kind == "value":
        _check_plain(value)
    elif kind == "class":
        if value not in _CLASS_NAMES:
            raise ValueError("CudaIPCWrapper: class %r is not allowed" % (value,))
    elif kind == "dtype":
        if type(value) is not str or not value.isidentifier():
            raise ValueError("CudaIPCWrapper: malformed dtype name %r" % (value,))
    else:
        raise ValueError("CudaIPCWrapper: unknown handle entry kind %r" % (kind,))


def _rebuild_function():
    from torch.multiprocessing.reductions import rebuild_cuda_tensor
    return rebuild_cuda_tensor


class CudaIPCWrapper:
    """The IPC handle of one CUDA tensor; ``to_tensor()`` opens it."""

    __module__ = "nimbo_client"
    __slots__ = ("_rebuild", "_args", "_tensor")

    def __init__(self, tensor):
        from torch.multiprocessing.reductions import reduce_tensor
        rebuild, args = reduce_tensor(tensor)
        if rebuild is not _rebuild_function():
            raise ValueError("CudaIPCWrapper takes CUDA tensors (reduce_tensor gave %r)" % (rebuild,))
        self._rebuild = rebuild
        self._args = tuple(_encode(a) for a in args)
        self._tensor = tensor  # keeps the memory alive while the wrapper lives; not pickled

    def __getstate__(self):
        return {"version": _STATE_VERSION, "rebuild": self._rebuild, "args": self._args}

    def __setstate__(self, state):
        if type(state) is not dict or set(state) != _STATE_KEYS:
            raise ValueError("CudaIPCWrapper: malformed state")
        if state["version"] != _STATE_VERSION:
            raise ValueError("CudaIPCWrapper: unsupported state version %r" % (state["version"],))
        args = state["args"]
        if type(args) is not tuple or len(args) > 64:
            raise ValueError("CudaIPCWrapper: malformed handle arguments")
        for entry in args:
            _check_entry(entry)
        self._rebuild = state["rebuild"]
        self._args = args
        self._tensor = None

    def to_tensor(self):
        """Opens the handle in this process: a CUDA tensor over the same memory."""
        if self._rebuild is not _rebuild_function():
            raise ValueError("CudaIPCWrapper: the handle names another rebuild function")
        return self._rebuild(*(_decode(entry) for entry in self._args))

    def to_bytes(self):
        """The bytes for RegisterContextRequest.wrapper_bytes."""
        return pickle.dumps(self, protocol=pickle.HIGHEST_PROTOCOL)


def wrap_tensors(tensors):
    """(wrappers, handle bytes) for a list of layer tensors; keep the wrappers
    (or the tensors) alive until the registration has been answered."""
    wrappers = [CudaIPCWrapper(t) for t in tensors]
    return wrappers, [w.to_bytes() for w in wrappers]
