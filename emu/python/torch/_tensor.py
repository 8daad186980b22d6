"""Tensor and torch.empty of the emulated torch: CUDA tensors only, whose
memory is emulated device memory (see _shared.py). No arithmetic: tensors are
views (shape, strides, offset) over a storage, with byte-level helpers for
tests: write_bytes() and read_bytes()."""

import ctypes
import threading

from . import _driver, _shared, _types
from .storage import UntypedStorage

MAX_DIMS = 64
_current = threading.local()


def current_device():
    return getattr(_current, "device", 0)


def set_current_device(index):
    _current.device = index


def _index_of(device_value):
    if device_value is None:
        raise RuntimeError("the emulated torch makes CUDA tensors only: pass device='cuda:N'")
    d = _types.device(device_value)
    if d.type != "cuda":
        raise RuntimeError("the emulated torch makes CUDA tensors only, not %s tensors" % d.type)
    index = current_device() if d.index is None else d.index
    count = _driver.device_count()
    if index >= count:
        raise RuntimeError("CUDA error: invalid device ordinal (device %d of %d)" % (index, count))
    return index


def _shape_of(size):
    if len(size) == 1 and isinstance(size[0], (list, tuple)):
        size = tuple(size[0])
    if len(size) > MAX_DIMS:
        raise ValueError("at most %d dimensions" % MAX_DIMS)
    for s in size:
        if type(s) is not int or s < 0:
            raise ValueError("sizes must be non-negative ints, got %r" % (size,))
    return _types.Size(size)


def _contiguous_strides(shape):
    strides = []
    step = 1
    for s in reversed(shape):
        strides.append(step)
        step *= max(s, 1)
    return tuple(reversed(strides))


def _extent(shape, stride, offset):
    """Elements spanned by the view, from element 0 of the storage; 0 when empty."""
    if any(s == 0 for s in shape):
        return 0
    return offset + sum((s - 1) * st for s, st in zip(shape, stride)) + 1


class Tensor:
    __module__ = "torch"
    __slots__ = ("_storage", "_offset", "_shape", "_stride", "_dtype", "requires_grad")

    def __init__(self, *args, **kwargs):
        raise TypeError("emulated CUDA tensors are made by torch.empty()")

    @classmethod
    def _view(cls, storage, shape, stride, offset, dtype, requires_grad=False):
        t = object.__new__(cls)
        t._storage = storage
        t._shape = _types.Size(shape)
        t._stride = tuple(stride)
        t._offset = offset
        t._dtype = dtype
        t.requires_grad = requires_grad
        return t

    # ---- what the server reads ----
    def data_ptr(self):
        base = self._storage.data_ptr()
        return base + self._offset * self._dtype.itemsize if base else 0

    @property
    def device(self):
        return self._storage.device

    def untyped_storage(self):
        return self._storage

    # ---- shape ----
    @property
    def shape(self):
        return self._shape

    def size(self, dim=None):
        return self._shape if dim is None else self._shape[dim]

    def stride(self, dim=None):
        return self._stride if dim is None else self._stride[dim]

    def storage_offset(self):
        return self._offset

    def dim(self):
        return len(self._shape)

    ndim = property(dim)

    def numel(self):
        return self._shape.numel()

    def element_size(self):
        return self._dtype.itemsize

    @property
    def dtype(self):
        return self._dtype

    @property
    def is_cuda(self):
        return True

    @property
    def nbytes(self):
        return self.numel() * self._dtype.itemsize

    def is_contiguous(self):
        return self._stride == _contiguous_strides(self._shape) or self.numel() <= 1

    def __len__(self):
        if not self._shape:
            raise TypeError("len() of a 0-d tensor")
        return self._shape[0]

    # ---- views ----
    def narrow(self, dim, start, length):
        if not 0 <= dim < len(self._shape):
            raise IndexError("dimension %d out of range" % dim)
        if start < 0 or length < 0 or start + length > self._shape[dim]:
            raise IndexError("narrow(%d, %d, %d) exceeds size %d" %
                             (dim, start, length, self._shape[dim]))
        shape = list(self._shape)
        shape[dim] = length
        offset = self._offset + start * self._stride[dim] if length else self._offset
        return Tensor._view(self._storage, shape, self._stride, offset, self._dtype)

    def __getitem__(self, key):
        if not self._shape:
            raise IndexError("a 0-d tensor cannot be indexed")
        if type(key) is int:
            n = self._shape[0]
            if key < 0:
                key += n
            if not 0 <= key < n:
                raise IndexError("index %d out of range for size %d" % (key, n))
            return Tensor._view(self._storage, self._shape[1:], self._stride[1:],
                                self._offset + key * self._stride[0], self._dtype)
        if isinstance(key, slice):
            start, stop, step = key.indices(self._shape[0])
            if step != 1:
                raise IndexError("the emulated torch slices with step 1 only")
            return self.narrow(0, start, max(0, stop - start))
        raise IndexError("the emulated torch indexes the first dimension only")

    def view(self, *shape):
        if len(shape) == 1 and isinstance(shape[0], (list, tuple)):
            shape = tuple(shape[0])
        if not self.is_contiguous():
            raise RuntimeError("view() of a non-contiguous tensor")
        shape = list(shape)
        if shape.count(-1) > 1:
            raise RuntimeError("only one dimension can be inferred")
        known = 1
        for s in shape:
            if s != -1:
                known *= s
        if -1 in shape:
            if known == 0 or self.numel() % known:
                raise RuntimeError("shape %r is invalid for %d elements" % (shape, self.numel()))
            shape[shape.index(-1)] = self.numel() // known
        shape = _shape_of(tuple(shape))
        if shape.numel() != self.numel():
            raise RuntimeError("shape %r is invalid for %d elements" % (tuple(shape), self.numel()))
        return Tensor._view(self._storage, shape, _contiguous_strides(shape), self._offset,
                            self._dtype)

    # ---- bytes, for tests ----
    def _span(self, offset, n):
        start = self._offset * self._dtype.itemsize + offset
        if type(offset) is not int or offset < 0 or n < 0 or start + n > self._storage.nbytes():
            raise IndexError("bytes [%d, %d) of the tensor lie outside its storage of %d bytes" %
                             (offset, offset + n, self._storage.nbytes()))
        return self._storage._host() + start

    def write_bytes(self, offset, data):
        """Writes `data` at byte `offset` from data_ptr() (host view of the memory)."""
        data = bytes(data)
        if data:
            ctypes.memmove(self._span(offset, len(data)), data, len(data))

    def read_bytes(self, offset, n):
        """Reads `n` bytes at byte `offset` from data_ptr()."""
        if n == 0:
            self._span(offset, 0)
            return b""
        return ctypes.string_at(self._span(offset, n), n)

    def __reduce_ex__(self, protocol):
        raise TypeError("CUDA tensors cross processes through "
                        "torch.multiprocessing.reductions.reduce_tensor")

    def __repr__(self):
        return "tensor(<emulated>, device='%s', size=%s, dtype=%r)" % (
            self.device, tuple(self._shape), self._dtype)


def _make(shape, dtype, device_index, fill=None):
    if dtype not in _types.DTYPES:
        raise TypeError("dtype must be one of %s" % ", ".join(map(repr, _types.DTYPES)))
    nbytes = shape.numel() * dtype.itemsize
    if nbytes > _shared.MAX_STORAGE_BYTES:
        raise RuntimeError("CUDA out of memory: %d bytes" % nbytes)
    _driver.retain_primary_context(device_index)
    shared = _shared.SharedBytes.create(nbytes, device_index) if nbytes else None
    storage = UntypedStorage._wrap(shared, nbytes, device_index)
    if fill is not None and nbytes:
        ctypes.memset(shared.host, fill, nbytes)
    return Tensor._view(storage, shape, _contiguous_strides(shape), 0, dtype)


def empty(*size, dtype=None, device=None, requires_grad=False, pin_memory=False, **_ignored):
    shape = _shape_of(size)
    t = _make(shape, dtype or _types.float32, _index_of(device))
    t.requires_grad = bool(requires_grad)
    return t


def zeros(*size, dtype=None, device=None, requires_grad=False, **_ignored):
    shape = _shape_of(size)
    t = _make(shape, dtype or _types.float32, _index_of(device), fill=0)
    t.requires_grad = bool(requires_grad)
    return t


def rebuild(shape, stride, offset, dtype, device_index, handle, nbytes, requires_grad):
    """A tensor over another process's storage; every value is checked first."""
    shape = _shape_of(tuple(shape))
    if not isinstance(stride, (tuple, list)) or len(stride) != len(shape):
        raise ValueError("stride %r does not match shape %r" % (stride, tuple(shape)))
    for s in stride:
        if type(s) is not int or s < 0:
            raise ValueError("strides must be non-negative ints, got %r" % (stride,))
    if type(offset) is not int or offset < 0:
        raise ValueError("invalid storage offset %r" % (offset,))
    if dtype not in _types.DTYPES:
        raise ValueError("invalid dtype %r" % (dtype,))
    count = _driver.device_count()
    if type(device_index) is not int or not 0 <= device_index < count:
        raise ValueError("invalid device %r (%d devices)" % (device_index, count))
    nbytes = _shared.validate_size(nbytes)
    if _extent(shape, stride, offset) * dtype.itemsize > nbytes:
        raise ValueError("a view of shape %r, strides %r and offset %d exceeds %d bytes" %
                         (tuple(shape), tuple(stride), offset, nbytes))
    if type(requires_grad) is not bool:
        raise ValueError("invalid requires_grad %r" % (requires_grad,))
    _driver.retain_primary_context(device_index)
    if nbytes == 0:
        if handle not in ("", b""):
            _shared.validate_name(handle)  # a name with 0 bytes is still checked
            raise ValueError("a storage of 0 bytes has no shared memory")
        shared = None
    else:
        shared = _shared.SharedBytes.open(handle, nbytes, device_index)
    storage = UntypedStorage._wrap(shared, nbytes, device_index)
    return Tensor._view(storage, shape, tuple(stride), offset, dtype, requires_grad)
