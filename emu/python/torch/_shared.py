"""POSIX shared memory behind the emulated CUDA tensors.

Every CUDA storage is one shared-memory object ("/nimbra-emu-..."), mapped by
the emulated driver as device memory of one GPU. Another process maps the
same object by name (see torch.multiprocessing.reductions), so the bytes cross
processes as CUDA IPC memory does. The creating process unlinks the name when
its last tensor over the storage goes; every process unmaps its own mapping
then. multiprocessing.shared_memory is not used: it starts a tracker process
and unlinks at exit behind our back.
"""

import itertools
import os
import re
import stat
import weakref

from . import _driver

SHM_DIR = "/dev/shm"
NAME_PREFIX = "/nimbra-emu-"
# The leading "/" and no other; portable characters only; bounded length.
_NAME_RE = re.compile(r"/nimbra-emu-[A-Za-z0-9._-]{1,200}\Z")
# Bound on one storage (a bad pickle must not ask for absurd mappings).
MAX_STORAGE_BYTES = 1 << 44

_counter = itertools.count(1)


def validate_name(name):
    if isinstance(name, (bytes, bytearray)):
        try:
            name = bytes(name).decode("ascii")
        except UnicodeDecodeError:
            raise ValueError("shared-memory name is not ASCII") from None
    if not isinstance(name, str) or not _NAME_RE.match(name):
        raise ValueError("invalid shared-memory name %r" % (name,))
    if name in (NAME_PREFIX + ".", NAME_PREFIX + ".."):
        raise ValueError("invalid shared-memory name %r" % (name,))
    return name


def validate_size(nbytes):
    if type(nbytes) is not int or nbytes < 0 or nbytes > MAX_STORAGE_BYTES:
        raise ValueError("invalid storage size %r" % (nbytes,))
    return nbytes


def _release(address, name, owner):
    _driver.unmap_shared(address)
    if owner:
        try:
            os.unlink(SHM_DIR + name)
        except FileNotFoundError:
            pass


class SharedBytes:
    """One mapping of a shared-memory object as device memory of `device`."""

    __slots__ = ("name", "nbytes", "device", "address", "host", "__weakref__")

    def __init__(self, name, nbytes, device, address, host, owner):
        self.name = name
        self.nbytes = nbytes
        self.device = device
        self.address = address
        self.host = host
        weakref.finalize(self, _release, address, name, owner)

    @classmethod
    def create(cls, nbytes, device):
        name = "%s%d-%d-%s" % (NAME_PREFIX, os.getpid(), next(_counter), os.urandom(4).hex())
        path = SHM_DIR + name
        flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        fd = os.open(path, flags, 0o600)
        try:
            os.ftruncate(fd, nbytes)
            address, host = _driver.map_shared(device, fd, nbytes)
        except BaseException:
            os.unlink(path)
            raise
        finally:
            os.close(fd)
        return cls(name, nbytes, device, address, host, owner=True)

    @classmethod
    def open(cls, name, nbytes, device):
        name = validate_name(name)
        nbytes = validate_size(nbytes)
        fd = os.open(SHM_DIR + name, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                raise ValueError("%s is not a shared-memory object" % name)
            if st.st_size != nbytes:
                raise ValueError("%s holds %d bytes, the handle says %d" %
                                 (name, st.st_size, nbytes))
            address, host = _driver.map_shared(device, fd, nbytes)
        finally:
            os.close(fd)
        return cls(name, nbytes, device, address, host, owner=False)
