// The emulated RDMA NICs' settings, read once from the environment when the
// library is first used (emu/README.md has the table):
//   NIMBRA_EMU_RDMA_DEVICES    the NICs: NAME[:KEY=VALUE...],... (default
//                              "emu_rdma0,emu_rdma1": RoCE v2, one active port)
//   NIMBRA_EMU_RDMA_DIR        rendezvous directory (/tmp/nimbra-emu-rdma-<uid>)
//   NIMBRA_EMU_RDMA_QPN_START  this process numbers its QPs from here instead
//                              of taking host-unique numbers
//   NIMBRA_EMU_RDMA_SYSFS      when set, a directory in which the emulator lays
//                              out class/infiniband and bus/pci/devices
//   NIMBRA_EMU_RDMA_STALL      1: completions are held from the start
//   NIMBRA_EMU_RDMA_FAULTS     fault plan (control.h)
// A malformed value makes ibv_get_device_list fail with EINVAL and the reason
// in nimbra_emu_rdma_last_detail() (and on standard error).
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::emu::rdma {

// One GID table slot kind.
enum class GidKind : std::uint8_t {
  kRoceV1,           // ::ffff:a.b.c.d, type RoCE v1
  kRoceV2,           // ::ffff:a.b.c.d, type RoCE v2
  kRoceV1LinkLocal,  // fe80::..., type RoCE v1
  kRoceV2LinkLocal,  // fe80::..., type RoCE v2
  kIb,               // fe80::<guid>, type IB
  kZero,             // all zero, type RoCE v2
};

struct DeviceSpec {
  std::string name;
  std::uint8_t link_layer = IBV_LINK_LAYER_ETHERNET;
  std::vector<bool> port_active{true};      // one per port, port 1 first
  std::vector<GidKind> gids;                 // the table of every port
  std::optional<std::uint16_t> lid;          // IB: fixed LID of port 1 (else from the pid)
  ibv_mtu mtu = IBV_MTU_1024;
  int numa = 0;
  std::string pci;                           // PCI address for the fake sysfs
};

struct Config {
  std::vector<DeviceSpec> devices;
  std::string dir;                           // rendezvous directory
  std::optional<std::uint32_t> qpn_start;
  std::string sysfs;                         // empty: no fake sysfs
  bool stall = false;
  std::string faults;
  std::string error;                         // first malformed setting
};

const Config& config();

// Parses a NIMBRA_EMU_RDMA_DEVICES value; the reason in `error` on failure.
std::optional<std::vector<DeviceSpec>> parse_devices(const std::string& text, std::string& error);

}  // namespace nimbra::emu::rdma
