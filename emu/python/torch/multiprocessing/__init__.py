"""torch.multiprocessing of the emulated torch: only the CUDA tensor reductions."""

from . import reductions

__all__ = ["reductions"]
