"""UntypedStorage: the bytes behind tensors (emulated CUDA memory)."""

from . import _types


class UntypedStorage:
    """A CUDA storage: `nbytes` bytes of one emulated GPU's memory. A storage of
    0 bytes has no memory and the address 0."""

    __module__ = "torch.storage"
    __slots__ = ("_shared", "_nbytes", "_device")

    def __init__(self, *args, **kwargs):
        raise TypeError("emulated CUDA storages are made by torch.empty()")

    @classmethod
    def _wrap(cls, shared, nbytes, device_index):
        storage = object.__new__(cls)
        storage._shared = shared
        storage._nbytes = nbytes
        storage._device = _types.device("cuda", device_index)
        return storage

    def nbytes(self):
        return self._nbytes

    def size(self):
        return self._nbytes

    def data_ptr(self):
        return self._shared.address if self._shared is not None else 0

    @property
    def device(self):
        return self._device

    @property
    def is_cuda(self):
        return True

    def _handle(self):
        return self._shared.name if self._shared is not None else ""

    def _host(self):
        return self._shared.host if self._shared is not None else 0

    def __reduce_ex__(self, protocol):
        raise TypeError("CUDA storages cross processes through "
                        "torch.multiprocessing.reductions.reduce_tensor")

    def __repr__(self):
        return "<emulated CUDA storage of %d bytes on %s>" % (self._nbytes, self._device)
