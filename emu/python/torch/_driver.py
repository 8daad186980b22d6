"""The emulated CUDA driver of this process, reached through ctypes.

The emulated torch makes no GPU state of its own: it asks the driver library
that the process loads as ``libcuda.so.1`` -- the very library (and so the
same emulated GPUs) that the server loads by name in the same process.
"""

import ctypes
import threading

_lock = threading.Lock()
_lib = None
_load_error = None
_retained = set()  # devices whose primary context this process keeps

_c_u64 = ctypes.c_uint64


def _declare(lib):
    int_p = ctypes.POINTER(ctypes.c_int)
    size_p = ctypes.POINTER(ctypes.c_size_t)
    signatures = {
        "cuInit": [ctypes.c_uint],
        "cuDeviceGetCount": [int_p],
        "cuDeviceGet": [int_p, ctypes.c_int],
        "cuDeviceGetName": [ctypes.c_char_p, ctypes.c_int, ctypes.c_int],
        "cuDeviceTotalMem_v2": [size_p, ctypes.c_int],
        "cuDeviceGetAttribute": [int_p, ctypes.c_int, ctypes.c_int],
        "cuDeviceGetPCIBusId": [ctypes.c_char_p, ctypes.c_int, ctypes.c_int],
        "cuDevicePrimaryCtxRetain": [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int],
        "cuGetErrorName": [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)],
        "cuGetErrorString": [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)],
    }
    for name, args in signatures.items():
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = ctypes.c_int
    if hasattr(lib, "nimbra_emu_map_shared"):
        lib.nimbra_emu_map_shared.argtypes = [
            ctypes.c_int, ctypes.c_int, ctypes.c_ulonglong,
            ctypes.POINTER(_c_u64), ctypes.POINTER(ctypes.c_void_p)]
        lib.nimbra_emu_map_shared.restype = ctypes.c_int
        lib.nimbra_emu_unmap_shared.argtypes = [_c_u64]
        lib.nimbra_emu_unmap_shared.restype = ctypes.c_int
        lib.nimbra_emu_device_synchronize.argtypes = [ctypes.c_int]
        lib.nimbra_emu_device_synchronize.restype = ctypes.c_int
        lib.nimbra_emu_last_detail.argtypes = []
        lib.nimbra_emu_last_detail.restype = ctypes.c_char_p


def lib():
    """The driver library, or None when the process has none."""
    global _lib, _load_error
    with _lock:
        if _lib is None and _load_error is None:
            try:
                loaded = ctypes.CDLL("libcuda.so.1")
                _declare(loaded)
                _lib = loaded
            except (OSError, AttributeError) as e:
                _load_error = str(e)
        return _lib


def _require():
    driver = lib()
    if driver is None:
        raise RuntimeError(
            "Found no NVIDIA driver on your system (libcuda.so.1: %s)" % _load_error)
    if not hasattr(driver, "nimbra_emu_map_shared"):
        raise RuntimeError(
            "the emulated torch runs on the emulated CUDA driver only; "
            "run the process under emu/run")
    return driver


def error_text(result, what):
    driver = lib()
    name = ctypes.c_char_p()
    text = ctypes.c_char_p()
    label = "CUresult(%d)" % result
    description = ""
    if driver is not None:
        if driver.cuGetErrorName(result, ctypes.byref(name)) == 0 and name.value:
            label = name.value.decode()
        if driver.cuGetErrorString(result, ctypes.byref(text)) == 0 and text.value:
            description = text.value.decode()
    message = "CUDA error: %s" % label
    if description:
        message += ": " + description
    message += " (%s)" % what
    if driver is not None and hasattr(driver, "nimbra_emu_last_detail"):
        detail = driver.nimbra_emu_last_detail()
        if detail:
            message += ": " + detail.decode(errors="replace")
    return message


def check(result, what):
    if result != 0:
        raise RuntimeError(error_text(result, what))


def init():
    check(_require().cuInit(0), "cuInit")


def device_count():
    """The number of GPUs; 0 when there is no driver or it cannot start."""
    driver = lib()
    if driver is None or driver.cuInit(0) != 0:
        return 0
    count = ctypes.c_int(0)
    if driver.cuDeviceGetCount(ctypes.byref(count)) != 0:
        return 0
    return count.value


def device_properties(index):
    driver = _require()
    check(driver.cuInit(0), "cuInit")
    device = ctypes.c_int(0)
    check(driver.cuDeviceGet(ctypes.byref(device), index), "cuDeviceGet")
    name = ctypes.create_string_buffer(256)
    check(driver.cuDeviceGetName(name, 256, device), "cuDeviceGetName")
    total = ctypes.c_size_t(0)
    check(driver.cuDeviceTotalMem_v2(ctypes.byref(total), device), "cuDeviceTotalMem_v2")
    values = {}
    for key, attribute in (("major", 75), ("minor", 76), ("multi_processor_count", 16)):
        value = ctypes.c_int(0)
        check(driver.cuDeviceGetAttribute(ctypes.byref(value), attribute, device),
              "cuDeviceGetAttribute")
        values[key] = value.value
    bus = ctypes.create_string_buffer(32)
    check(driver.cuDeviceGetPCIBusId(bus, 32, device), "cuDeviceGetPCIBusId")
    return name.value.decode(), total.value, values, bus.value.decode()


def retain_primary_context(index):
    """Keeps the device's primary context for the life of the process, as the
    CUDA runtime under torch does once a device is used."""
    driver = _require()
    with _lock:
        if index in _retained:
            return
    check(driver.cuInit(0), "cuInit")
    context = ctypes.c_void_p()
    check(driver.cuDevicePrimaryCtxRetain(ctypes.byref(context), index),
          "cuDevicePrimaryCtxRetain")
    with _lock:
        _retained.add(index)


def map_shared(device, fd, nbytes):
    """Maps a shared-memory object as device memory; returns (address, host)."""
    driver = _require()
    check(driver.cuInit(0), "cuInit")
    address = _c_u64(0)
    host = ctypes.c_void_p()
    check(driver.nimbra_emu_map_shared(device, fd, nbytes, ctypes.byref(address),
                                       ctypes.byref(host)),
          "mapping tensor memory")
    return address.value, host.value


def unmap_shared(address):
    driver = lib()
    if driver is not None:
        driver.nimbra_emu_unmap_shared(address)


def synchronize(device):
    check(_require().nimbra_emu_device_synchronize(device), "synchronize")
