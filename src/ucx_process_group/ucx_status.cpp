/*
 * Turns a UCX status into its text and number, and throws it as a std::runtime_error behind the
 * common prefix.
 */
#include "ucx_status.hpp"

namespace orbel::ucx {

std::string status_text(ucs_status_t status) {
  return "UCX: " + std::string(ucs_status_string(status)) + ", status " +
         std::to_string(static_cast<int>(status));
}

void throw_status(const std::string& what, ucs_status_t status) {
  throw std::runtime_error(std::string(kErrorPrefix) + what + ": " + status_text(status));
}

}  // namespace orbel::ucx
