"""CUDA tensors across processes, as torch does it with CUDA IPC handles.

reduce_tensor(t) returns (rebuild_cuda_tensor, args) with the argument list of
torch's own rebuild_cuda_tensor; the storage handle is the name of the
shared-memory object behind the tensor. rebuild_cuda_tensor(*args) in another
process checks every value (classes, dtype, shape, strides, device, the name
and size of the shared memory) before mapping anything, maps the same bytes
as device memory of that process's emulated GPU and returns a tensor over
them. The creating process must keep its tensor alive until the other side
has rebuilt it, as with CUDA IPC.
"""

from .. import _tensor, _types
from ..storage import UntypedStorage


def reduce_tensor(tensor):
    if not isinstance(tensor, _tensor.Tensor):
        raise TypeError("reduce_tensor takes an emulated CUDA tensor")
    storage = tensor.untyped_storage()
    return (rebuild_cuda_tensor,
            (_tensor.Tensor, tuple(tensor.shape), tuple(tensor.stride()),
             tensor.storage_offset(), UntypedStorage, tensor.dtype, storage.device.index,
             storage._handle().encode("ascii"), storage.nbytes(), 0, tensor.requires_grad,
             b"", 0, b"", False))


def rebuild_cuda_tensor(tensor_cls, tensor_size, tensor_stride, tensor_offset, storage_cls,
                        dtype, storage_device, storage_handle, storage_size_bytes,
                        storage_offset_bytes, requires_grad, ref_counter_handle,
                        ref_counter_offset, event_handle, event_sync_required):
    if tensor_cls is not _tensor.Tensor or storage_cls is not UntypedStorage:
        raise ValueError("rebuild_cuda_tensor: unexpected classes %r, %r" %
                         (tensor_cls, storage_cls))
    if not isinstance(dtype, _types.dtype):
        raise ValueError("rebuild_cuda_tensor: invalid dtype %r" % (dtype,))
    if type(storage_offset_bytes) is not int or storage_offset_bytes != 0:
        raise ValueError("rebuild_cuda_tensor: storage offset %r (emulated storages start at 0)"
                         % (storage_offset_bytes,))
    return _tensor.rebuild(tensor_size, tensor_stride, tensor_offset, dtype, storage_device,
                           storage_handle, storage_size_bytes, requires_grad)
