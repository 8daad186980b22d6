#include "core/src/backing/uring_request.h"

#include <exception>
#include <utility>

#include "common/src/logging/logging.h"

namespace nimbra::core::backing {

namespace {
constexpr std::string_view kLogTarget = "nimbra_core::backing::uring";
}  // namespace

void IoCtx::answer(IoResult result) {
  if (!reply) return;
  IoCallback reply_now = std::move(reply);
  reply = nullptr;
  try {
    reply_now(std::move(result));
  } catch (const std::exception& e) {
    // A reply callback must not take the ring thread down with it.
    NIMBRA_ERROR("io_uring reply callback failed: {}", e.what());
  } catch (...) {
    NIMBRA_ERROR("io_uring reply callback failed");
  }
}

}  // namespace nimbra::core::backing
