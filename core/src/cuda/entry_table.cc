/*
 * Answers from what EntryBinder recorded while loading, with a failed load taking precedence over
 * any question about a single symbol.
 */
#include "core/src/cuda/entry_table.h"

#include <algorithm>

#include <fmt/format.h>

namespace nimbra::core::cuda {

common::TextStatus LoadReport::status() const {
  if (!library_) return std::unexpected(load_error_);
  return {};
}

common::TextStatus LoadReport::symbol_status(std::string_view symbol) const {
  if (!library_) return std::unexpected(load_error_);
  // The list holds the names EntryBinder looked up in vain, not whatever else the library lacks.
  if (std::find(missing_.begin(), missing_.end(), symbol) != missing_.end()) {
    return std::unexpected(fmt::format("{} does not define {}", library_->name(), symbol));
  }
  return {};
}

}  // namespace nimbra::core::cuda
