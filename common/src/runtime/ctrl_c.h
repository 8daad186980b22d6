// CtrlC: receives SIGINT (Ctrl+C) as an awaitable event.
//
//   CtrlC ctrl_c(rt);                 // the handler is installed here
//   co_await ctrl_c.recv();           // "Ctrl+C received, shutting down"
//
// Contract:
//  - Construction installs the process's SIGINT handling (through asio); a
//    SIGINT that arrives from then on is kept until recv() takes it, so none
//    is lost between construction and the first await. Each recv() consumes
//    one delivery.
//  - recv() is awaited by one task at a time; it is cancellable.
//  - Destruction removes the handling again (SIGINT then has its default
//    effect unless another CtrlC lives); destroy it after the task that
//    awaits recv() has ended and before the Runtime.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

namespace nimbra::common::rt {

class Runtime;

class CtrlC {
 public:
  explicit CtrlC(Runtime& runtime);
  ~CtrlC();
  CtrlC(const CtrlC&) = delete;
  CtrlC& operator=(const CtrlC&) = delete;

  [[nodiscard]] asio::awaitable<void> recv();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra::common::rt
