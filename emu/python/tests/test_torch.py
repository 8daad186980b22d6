"""The emulated torch on the emulated platform (run under emu/run or ctest)."""

import os
import pickle
import subprocess
import sys
import textwrap
import unittest

import torch
from torch.multiprocessing.reductions import rebuild_cuda_tensor, reduce_tensor

DEVICE_SPACE = (0x5000_0000_0000_0000, 0x7000_0000_0000_0000)


def run_python(code, **env):
    """Runs code in a fresh python3 on the emulated platform; returns the result."""
    environment = dict(os.environ)
    environment.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environment,
                          capture_output=True, text=True, timeout=120)


def shm_names():
    """This process's storages: other processes (tests run side by side)
    make and drop their own meanwhile."""
    mine = "nimbra-emu-%d-" % os.getpid()
    return {n for n in os.listdir("/dev/shm") if n.startswith(mine)}


class DeviceTest(unittest.TestCase):
    def test_devices_follow_the_platform(self):
        self.assertTrue(torch.NIMBRA_EMULATED)
        self.assertEqual(torch.cuda.device_count(), 2)
        self.assertTrue(torch.cuda.is_available())
        torch.cuda.init()
        props = torch.cuda.get_device_properties(1)
        self.assertEqual((props.major, props.minor), (9, 0))
        self.assertGreater(props.total_memory, 0)
        self.assertEqual(props.pci_bus_id, "0000:11:00.0")
        with self.assertRaises(AssertionError):
            torch.cuda.get_device_properties(2)
        with self.assertRaises(RuntimeError):
            torch.cuda.set_device(5)
        torch.cuda.set_device("cuda:1")
        self.assertEqual(torch.cuda.current_device(), 1)
        t = torch.empty([2], device="cuda")  # the current device
        self.assertEqual(t.device.index, 1)
        torch.cuda.set_device(0)
        torch.cuda.synchronize()
        torch.cuda.empty_cache()

    def test_device_count_matches_the_emulator_setting(self):
        result = run_python("import torch; print(torch.cuda.device_count())",
                            NIMBRA_EMU_DEVICES="3")
        self.assertEqual(result.stdout.strip(), "3", result.stderr)

    def test_no_driver_means_no_devices(self):
        result = run_python("""
            import torch
            print(torch.cuda.device_count(), torch.cuda.is_available())
            try:
                torch.cuda.init()
            except RuntimeError as e:
                print(e)
            """, LD_LIBRARY_PATH="/nonexistent")
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "0 False", result.stderr)
        self.assertIn("Found no NVIDIA driver", lines[1])

    def test_injected_init_fault_from_the_environment(self):
        result = run_python("""
            import torch
            print(torch.cuda.device_count())
            try:
                torch.cuda.init()
            except RuntimeError as e:
                print(e)
            """, NIMBRA_EMU_FAULTS="cuInit:CUDA_ERROR_NO_DEVICE:1+")
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "0", result.stderr)
        self.assertIn("CUDA_ERROR_NO_DEVICE", lines[1])
        self.assertIn("injected fault", lines[1])


class TensorTest(unittest.TestCase):
    def test_shapes_strides_and_addresses(self):
        cases = [(torch.uint8, 1), (torch.float16, 2), (torch.bfloat16, 2), (torch.float32, 4)]
        for dtype, size in cases:
            with self.subTest(dtype=dtype):
                t = torch.empty(3, 5, 7, dtype=dtype, device="cuda:1")
                self.assertEqual(t.shape, torch.Size([3, 5, 7]))
                self.assertEqual(t.stride(), (35, 7, 1))
                self.assertEqual(t.numel(), 105)
                self.assertEqual(t.element_size(), size)
                self.assertEqual(t.untyped_storage().nbytes(), 105 * size)
                self.assertEqual(t.device.index, 1)
                self.assertEqual(t.data_ptr(), t.untyped_storage().data_ptr())
                self.assertTrue(DEVICE_SPACE[0] <= t.data_ptr() < DEVICE_SPACE[1])

    def test_views_share_the_storage_at_an_offset(self):
        t = torch.empty([8, 16], dtype=torch.float16, device="cuda:0")
        view = t[2:5]
        self.assertEqual(view.shape, torch.Size([3, 16]))
        self.assertEqual(view.storage_offset(), 32)
        self.assertEqual(view.data_ptr(), t.data_ptr() + 64)
        self.assertEqual(view.untyped_storage().nbytes(), t.untyped_storage().nbytes())
        column = t.narrow(1, 4, 2)
        self.assertEqual(column.stride(), (16, 1))
        self.assertFalse(column.is_contiguous())
        self.assertEqual(t[3].data_ptr(), t.data_ptr() + 3 * 32)
        self.assertEqual(t.view(-1, 4).shape, torch.Size([32, 4]))
        view.write_bytes(2, b"abc")
        self.assertEqual(t.read_bytes(66, 3), b"abc")

    def test_byte_access_stays_inside_the_storage(self):
        t = torch.empty([4], dtype=torch.float32, device="cuda:0")
        tail = t[2:]
        tail.write_bytes(0, b"12345678")
        for offset, n in ((1, 8), (8, 1), (-1, 1)):
            with self.subTest(offset=offset, n=n):
                with self.assertRaises(IndexError):
                    tail.read_bytes(offset, n)
        self.assertEqual(t.read_bytes(8, 8), b"12345678")

    def test_zero_size_tensor_has_no_memory(self):
        t = torch.empty([0, 4], dtype=torch.float32, device="cuda:0")
        self.assertEqual(t.data_ptr(), 0)
        self.assertEqual(t.untyped_storage().nbytes(), 0)
        fn, args = reduce_tensor(t)
        self.assertEqual(fn(*args).numel(), 0)

    def test_only_cuda_tensors(self):
        with self.assertRaises(RuntimeError):
            torch.empty([4])
        with self.assertRaises(RuntimeError):
            torch.empty([4], device="cpu")
        with self.assertRaises(RuntimeError):
            torch.empty([4], device="cuda:9")
        with self.assertRaises(TypeError):
            pickle.dumps(torch.empty([4], device="cuda:0"))

    def test_memory_goes_with_the_last_tensor(self):
        before = shm_names()
        t = torch.empty([1024], dtype=torch.uint8, device="cuda:0")
        view = t[10:]
        created = shm_names() - before
        self.assertEqual(len(created), 1)
        del t
        self.assertEqual(shm_names() - before, created, "the view still holds the storage")
        del view
        self.assertEqual(shm_names() - before, set())


class IpcTest(unittest.TestCase):
    def test_round_trip_through_pickle_in_one_process(self):
        t = torch.empty([4, 64], dtype=torch.bfloat16, device="cuda:1")
        t.write_bytes(0, bytes(range(256)) * 2)
        view = t[1:3]
        data = pickle.dumps(reduce_tensor(view))
        fn, args = pickle.loads(data)
        u = fn(*args)
        self.assertEqual(u.shape, view.shape)
        self.assertEqual(u.stride(), view.stride())
        self.assertEqual(u.dtype, torch.bfloat16)
        self.assertEqual(u.device.index, 1)
        self.assertEqual(u.untyped_storage().nbytes(), t.untyped_storage().nbytes())
        self.assertNotEqual(u.data_ptr(), view.data_ptr(), "a new mapping, as CUDA IPC opens")
        self.assertEqual(u.read_bytes(0, 256), t.read_bytes(128, 256))
        u.write_bytes(0, b"shared")
        self.assertEqual(view.read_bytes(0, 6), b"shared")

    def test_written_in_another_process(self):
        t = torch.empty([256], dtype=torch.uint8, device="cuda:0")
        t.write_bytes(0, bytes(256))
        handle = pickle.dumps(reduce_tensor(t[16:])).hex()
        result = run_python("""
            import pickle, torch
            fn, args = pickle.loads(bytes.fromhex(%r))
            u = fn(*args)
            u.write_bytes(0, b"child")
            print(u.data_ptr() != 0, u.storage_offset())
            """ % handle)
        self.assertEqual(result.stdout.strip(), "True 16", result.stderr)
        self.assertEqual(t.read_bytes(16, 5), b"child")

    def test_every_value_of_a_handle_is_checked_before_mapping(self):
        t = torch.empty([8, 8], dtype=torch.float16, device="cuda:0")
        fn, good = reduce_tensor(t)
        name = good[7]
        nbytes = good[8]

        def replaced(**changes):
            args = list(good)
            index = {"cls": 0, "size": 1, "stride": 2, "offset": 3, "storage_cls": 4, "dtype": 5,
                     "device": 6, "handle": 7, "nbytes": 8, "storage_offset": 9, "grad": 10}
            for key, value in changes.items():
                args[index[key]] = value
            return args

        cases = {
            "slash inside the name": replaced(handle=b"/nimbra-emu-a/../../etc/passwd"),
            "foreign object": replaced(handle=b"/some-load-state-record"),
            "name too long": replaced(handle=b"/nimbra-emu-" + b"a" * 300),
            "not a name": replaced(handle=12),
            "size differs from the object": replaced(nbytes=nbytes * 2),
            "negative size": replaced(nbytes=-1),
            "size not an int": replaced(nbytes=True),
            "view beyond the storage": replaced(offset=1),
            "strides of another rank": replaced(stride=(8,)),
            "negative stride": replaced(stride=(-8, 1)),
            "unknown dtype": replaced(dtype="float16"),
            "device out of range": replaced(device=7),
            "tensor class": replaced(cls=dict),
            "storage offset": replaced(storage_offset=4096),
            "requires_grad not a bool": replaced(grad=1),
        }
        for what, args in cases.items():
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    rebuild_cuda_tensor(*args)
        self.assertEqual(rebuild_cuda_tensor(*good).untyped_storage().nbytes(), nbytes)
        self.assertTrue(name.startswith(b"/nimbra-emu-"))

    def test_handle_of_a_released_tensor_cannot_be_opened(self):
        t = torch.empty([16], dtype=torch.float32, device="cuda:0")
        fn, args = reduce_tensor(t)
        del t
        with self.assertRaises(FileNotFoundError):
            fn(*args)

    def test_dtypes_pickle_by_reference(self):
        for dtype in (torch.uint8, torch.float16, torch.bfloat16, torch.float32):
            self.assertIs(pickle.loads(pickle.dumps(dtype)), dtype)


if __name__ == "__main__":
    unittest.main()
