"""The emulated torch: the slice of torch that the server and its tests use,
on the emulated GPUs of emu/ (run a process under emu/run to get it first on
the Python path, ahead of any real torch).

CUDA tensors only: torch.empty / torch.zeros on "cuda:N" with uint8, float16,
bfloat16 or float32; views (narrow, indexing of the first dimension, view);
torch.cuda device functions; and CUDA IPC through
torch.multiprocessing.reductions.reduce_tensor / rebuild_cuda_tensor, carried
by POSIX shared memory. Tensors have no arithmetic; tests move bytes with
Tensor.write_bytes / Tensor.read_bytes.
"""

from ._types import DTYPES as _DTYPES
from ._types import Size, bfloat16, device, dtype, float16, float32, uint8
from ._tensor import Tensor, empty, zeros
from .storage import UntypedStorage
from . import cuda
from . import multiprocessing
from . import storage

half = float16
float = float32  # noqa: A001 -- torch.float is float32, as in torch

__version__ = "0.0.0+nimbra.emu"
# Lets callers tell the emulation from a real torch.
NIMBRA_EMULATED = True

__all__ = [
    "NIMBRA_EMULATED", "Size", "Tensor", "UntypedStorage", "bfloat16", "cuda", "device",
    "dtype", "empty", "float", "float16", "float32", "half", "multiprocessing", "storage",
    "uint8", "zeros",
]
