"""torch.cuda of the emulated torch: the emulated GPUs of this process's
driver (libcuda.so.1 under emu/run)."""

from . import _driver, _tensor, _types


class _CudaDeviceProperties:
    def __init__(self, name, total_memory, major, minor, multi_processor_count, pci_bus_id):
        self.name = name
        self.total_memory = total_memory
        self.major = major
        self.minor = minor
        self.multi_processor_count = multi_processor_count
        self.pci_bus_id = pci_bus_id

    def __repr__(self):
        return ("_CudaDeviceProperties(name='%s', major=%d, minor=%d, total_memory=%dMB, "
                "multi_processor_count=%d)" % (self.name, self.major, self.minor,
                                               self.total_memory // (1 << 20),
                                               self.multi_processor_count))


def _index(device):
    if device is None:
        return current_device()
    if type(device) is int:
        return device
    d = _types.device(device)
    if d.type != "cuda":
        raise ValueError("Expected a cuda device, but got: %s" % d)
    return current_device() if d.index is None else d.index


def is_available():
    return device_count() > 0


def device_count():
    return _driver.device_count()


def init():
    _driver.init()


def current_device():
    return _tensor.current_device()


def set_device(device):
    index = _index(device)
    count = device_count()
    if not 0 <= index < count:
        raise RuntimeError("CUDA error: invalid device ordinal (device %d of %d)" % (index, count))
    _driver.retain_primary_context(index)
    _tensor.set_current_device(index)


def get_device_properties(device):
    index = _index(device)
    if not 0 <= index < device_count():
        raise AssertionError("Invalid device id")
    name, total, values, bus = _driver.device_properties(index)
    return _CudaDeviceProperties(name, total, values["major"], values["minor"],
                                 values["multi_processor_count"], bus)


def synchronize(device=None):
    _driver.synchronize(_index(device))


def empty_cache():
    """Nothing is cached: memory goes back when its last tensor goes."""
