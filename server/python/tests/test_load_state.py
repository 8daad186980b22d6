"""LoadStateRecord: the bytes the server reads, and the client's side of it."""

import os
import struct
import threading
import unittest

from nimbo_client import LOAD_DONE, LOAD_FAILED, LoadStateRecord
from nimbo_client.load_state import LOAD_STATE_MAGIC


def raw(name):
    with open(os.path.join("/dev/shm", name), "rb") as f:
        return f.read()


class LoadStateRecordTest(unittest.TestCase):
    def test_layout(self):
        for offset, size in ((8, 32), (16, 32), (24, 40), (64, 80)):
            with self.subTest(offset=offset):
                with LoadStateRecord.create(initial_state=-7, offset=offset) as record:
                    data = raw(record.name)
                    self.assertEqual(len(data), size)
                    self.assertEqual(struct.unpack_from("<Q", data, 0)[0], offset)
                    self.assertEqual(struct.unpack_from("<IIq", data, offset), (0x4B56534D, 1, -7))
                    self.assertEqual(LOAD_STATE_MAGIC, 0x4B56534D)
                    self.assertEqual(record.read_state(), -7)

    def test_refuses_bad_offsets_and_names_and_never_overwrites(self):
        for offset in (0, 4, 12, 9):
            with self.assertRaises(ValueError):
                LoadStateRecord.create(offset=offset)
        for name in ("", "a/b"):
            with self.assertRaises(ValueError):
                LoadStateRecord.create(name=name)
        with LoadStateRecord.create() as record:
            with self.assertRaises(FileExistsError):
                LoadStateRecord.create(name=record.name)

    def test_wait_sees_what_the_server_writes_and_close_removes_the_object(self):
        record = LoadStateRecord.create()
        for value in (LOAD_DONE, LOAD_FAILED):
            record.write_state(0)
            writer = threading.Thread(target=record.write_state, args=(value,))
            writer.start()
            self.assertEqual(record.wait(timeout=30), value)
            writer.join()
        record.write_state(0)
        self.assertEqual(record.wait(timeout=0), 0)
        name = record.name
        record.close()
        self.assertFalse(os.path.exists(os.path.join("/dev/shm", name)))


if __name__ == "__main__":
    unittest.main()
