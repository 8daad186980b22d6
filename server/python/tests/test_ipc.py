"""CudaIPCWrapper on the emulated torch: what its pickle names, what it opens,
and which states it refuses."""

import copyreg
import pickle
import pickletools
import unittest

import torch
from torch.multiprocessing.reductions import rebuild_cuda_tensor

from nimbo_client import CudaIPCWrapper, wrap_tensors

ALLOWED_GLOBALS = {
    ("nimbo_client", "CudaIPCWrapper"),
    ("torch.multiprocessing.reductions", "rebuild_cuda_tensor"),
}


def globals_named(data):
    """The (module, name) pairs a pickle resolves."""
    found = set()
    strings = []
    for opcode, arg, _ in pickletools.genops(data):
        if opcode.name in ("SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8", "UNICODE"):
            strings.append(arg)
        elif opcode.name == "STACK_GLOBAL":
            found.add((strings[-2], strings[-1]))
        elif opcode.name in ("GLOBAL", "INST"):
            found.add(tuple(arg.split(" ", 1)))
        elif opcode.name in ("REDUCE", "NEWOBJ_EX", "OBJ", "EXT1", "EXT2", "EXT4"):
            found.add(("opcode", opcode.name))
    return found


def forged(state):
    class Forged:
        __class__ = property(lambda self: CudaIPCWrapper)

        def __reduce__(self):
            return (copyreg.__newobj__, (CudaIPCWrapper,), state)
    return pickle.dumps(Forged())


class CudaIPCWrapperTest(unittest.TestCase):
    def test_pickle_names_only_the_wrapper_and_the_rebuild_function(self):
        for dtype in (torch.uint8, torch.float16, torch.bfloat16, torch.float32):
            t = torch.empty([4, 8], dtype=dtype, device="cuda:1")
            data = CudaIPCWrapper(t).to_bytes()
            self.assertEqual(globals_named(data), ALLOWED_GLOBALS, dtype)

    def test_opens_the_same_memory_with_the_same_view(self):
        t = torch.empty([64, 16], dtype=torch.float16, device="cuda:0")
        t.write_bytes(0, bytes(range(256)) * 8)
        view = t[8:40]
        wrappers, handles = wrap_tensors([t, view])
        self.assertIs(wrappers[1]._tensor, view)  # kept alive with the wrapper

        opened = pickle.loads(handles[1]).to_tensor()
        self.assertEqual(tuple(opened.shape), (32, 16))
        self.assertEqual(opened.dtype, torch.float16)
        self.assertEqual(opened.device.index, 0)
        self.assertEqual(opened.untyped_storage().nbytes(), 2048)
        self.assertEqual(opened.data_ptr() - opened.untyped_storage().data_ptr(), 8 * 16 * 2)
        self.assertEqual(opened.read_bytes(0, 4), bytes(range(0, 4)))

    def test_refuses_what_is_not_a_cuda_tensor(self):
        with self.assertRaises(TypeError):
            CudaIPCWrapper(object())

    def test_refuses_malformed_states(self):
        cases = [
            ("extra key", {"version": 1, "rebuild": rebuild_cuda_tensor, "args": (), "x": 1},
             "CudaIPCWrapper: malformed state"),
            ("version", {"version": 2, "rebuild": rebuild_cuda_tensor, "args": ()},
             "CudaIPCWrapper: unsupported state version 2"),
            ("class", {"version": 1, "rebuild": rebuild_cuda_tensor, "args": (("class", "os.system"),)},
             "CudaIPCWrapper: class 'os.system' is not allowed"),
            ("list value", {"version": 1, "rebuild": rebuild_cuda_tensor, "args": (("value", [1]),)},
             "CudaIPCWrapper: unexpected value of type list in the handle"),
            ("entry kind", {"version": 1, "rebuild": rebuild_cuda_tensor, "args": (("code", "x"),)},
             "CudaIPCWrapper: unknown handle entry kind 'code'"),
            ("dtype name", {"version": 1, "rebuild": rebuild_cuda_tensor, "args": (("dtype", "a.b"),)},
             "CudaIPCWrapper: malformed dtype name 'a.b'"),
        ]
        for name, state, message in cases:
            with self.subTest(name):
                with self.assertRaises(ValueError) as raised:
                    pickle.loads(forged(state))
                self.assertEqual(str(raised.exception), message)

    def test_to_tensor_calls_nothing_but_the_rebuild_function(self):
        wrapper = pickle.loads(forged({"version": 1, "rebuild": print, "args": (("value", "x"),)}))
        with self.assertRaises(ValueError) as raised:
            wrapper.to_tensor()
        self.assertEqual(str(raised.exception), "CudaIPCWrapper: the handle names another rebuild function")


if __name__ == "__main__":
    unittest.main()
