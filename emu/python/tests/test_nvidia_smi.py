"""The emulated nvidia-smi answers the server's queries, consistently with the
emulated driver."""

import os
import subprocess
import unittest

import torch


def smi(*args, **env):
    environment = dict(os.environ)
    environment.update(env)
    return subprocess.run(["nvidia-smi", *args], env=environment, capture_output=True,
                          text=True, timeout=60)


class NvidiaSmiTest(unittest.TestCase):
    def test_gpu_count_agrees_with_the_driver(self):
        for devices in ("1", "2", "5"):
            with self.subTest(devices=devices):
                result = smi("--query-gpu=count", "--format=csv,noheader",
                             NIMBRA_EMU_DEVICES=devices)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                self.assertEqual(lines, [devices] * int(devices))
        self.assertEqual(smi("--query-gpu=count", "--format=csv,noheader").stdout.split()[0],
                         str(torch.cuda.device_count()))

    def test_no_gpus(self):
        result = smi("--query-gpu=count", "--format=csv,noheader", NIMBRA_EMU_DEVICES="0")
        self.assertNotEqual(result.returncode, 0)

    def test_numa_of_nearby_cpu(self):
        cases = [
            ({}, "0", "NUMA IDs of closest CPU: 0"),
            ({"NIMBRA_EMU_GPU_NUMA": "0,1"}, "1", "NUMA IDs of closest CPU: 1"),
            ({"NIMBRA_EMU_GPU_NUMA": "0,N/A"}, "1", "NUMA IDs of closest CPU: N/A"),
        ]
        for env, gpu, expected in cases:
            with self.subTest(env=env, gpu=gpu):
                result = smi("topo", "--get-numa-id-of-nearby-cpu", "-i", gpu, **env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.strip(), expected)
        self.assertNotEqual(smi("topo", "--get-numa-id-of-nearby-cpu", "-i", "2").returncode, 0)

    def test_pci_bus_ids_agree_with_the_driver(self):
        result = smi("--query-gpu=index,pci.bus_id", "--format=csv,noheader")
        self.assertEqual(result.stdout.splitlines(),
                         ["0, 00000000:10:00.0", "1, 00000000:11:00.0"])
        props = torch.cuda.get_device_properties(1)
        self.assertEqual("0000" + props.pci_bus_id, result.stdout.splitlines()[1].split(", ")[1])
        custom = smi("--query-gpu=pci.bus_id", "--format=csv,noheader",
                     NIMBRA_EMU_GPU_PCI="00000000:18:00.0,00000000:3B:00.0")
        self.assertEqual(custom.stdout.splitlines(), ["00000000:18:00.0", "00000000:3B:00.0"])

    def test_failures(self):
        broken = smi("--query-gpu=count", "--format=csv,noheader", NIMBRA_EMU_SMI_FAIL="1")
        self.assertEqual(broken.returncode, 9)
        self.assertIn("Failed to initialize NVML", broken.stderr)
        unknown = smi("--query-gpu=nonsense", "--format=csv,noheader")
        self.assertNotEqual(unknown.returncode, 0)


if __name__ == "__main__":
    unittest.main()
