"""The shared-memory load-state record that a Load request names.

Layout (little-endian, as the server reads it): a POSIX shared-memory object
of at least 32 bytes whose first 64-bit word is the byte offset (at least 8,
a multiple of 8) of a 16-byte record: u32 magic 0x4B56534D, u32 version 1,
i64 state. The client creates the object with its initial state and passes
``record.name`` as LoadRequest.load_state_shm; the server writes 1 (done) or
-1 (failed) into the state word.

    with LoadStateRecord.create() as record:
        client.load(..., load_state_shm=record.name)
        state = record.wait(timeout=10)
"""

import mmap
import os
import struct
import time
import uuid

__all__ = ["LoadStateRecord", "LOAD_STATE_MAGIC", "LOAD_STATE_VERSION", "LOAD_DONE", "LOAD_FAILED"]

LOAD_STATE_MAGIC = 0x4B56534D
LOAD_STATE_VERSION = 1
LOAD_DONE = 1
LOAD_FAILED = -1

_MIN_MAPPING = 32
_RECORD = struct.Struct("<IIq")
_SHM_DIR = "/dev/shm"


class LoadStateRecord:
    """One load-state record in POSIX shared memory, created by this process."""

    def __init__(self, name, fd, mapping, offset, initial_state):
        self._name = name
        self._initial = initial_state
        self._fd = fd
        self._mapping = mapping
        self._offset = offset

    @classmethod
    def create(cls, name=None, initial_state=0, offset=8):
        """Creates the object (it must not exist yet) and writes the record."""
        if type(offset) is not int or offset < 8 or offset % 8 != 0:
            raise ValueError("record offset must be a multiple of 8 and at least 8, got %r" % (offset,))
        if name is None:
            name = "nimbo-load-%s" % uuid.uuid4().hex
        if not name or "/" in name or "\0" in name:
            raise ValueError("shared-memory name must be a non-empty name without '/': %r" % (name,))
        size = max(_MIN_MAPPING, offset + _RECORD.size)
        fd = os.open(os.path.join(_SHM_DIR, name), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            os.ftruncate(fd, size)
            mapping = mmap.mmap(fd, size)
        except BaseException:
            os.close(fd)
            os.unlink(os.path.join(_SHM_DIR, name))
            raise
        struct.pack_into("<Q", mapping, 0, offset)
        _RECORD.pack_into(mapping, offset, LOAD_STATE_MAGIC, LOAD_STATE_VERSION, initial_state)
        return cls(name, fd, mapping, offset, initial_state)

    @property
    def name(self):
        """The name to pass as LoadRequest.load_state_shm."""
        return self._name

    @property
    def offset(self):
        return self._offset

    def read_state(self):
        return struct.unpack_from("<q", self._mapping, self._offset + 8)[0]

    def write_state(self, value):
        struct.pack_into("<q", self._mapping, self._offset + 8, value)

    def wait(self, timeout=None, poll_interval=0.001):
        """Polls until the state differs from the initial one; returns it, or
        the initial state when ``timeout`` seconds pass first."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            state = self.read_state()
            if state != self._initial:
                return state
            if deadline is not None and time.monotonic() >= deadline:
                return state
            time.sleep(poll_interval)

    def close(self, unlink=True):
        """Unmaps the record and, by default, removes the shared-memory object."""
        if self._mapping is None:
            return
        self._mapping.close()
        self._mapping = None
        os.close(self._fd)
        if unlink:
            try:
                os.unlink(os.path.join(_SHM_DIR, self._name))
            except FileNotFoundError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
