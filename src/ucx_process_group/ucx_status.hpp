#pragma once

#include <stdexcept>
#include <string>

#include <ucs/type/status.h>

namespace orbel::ucx {

// Prefix of every message this process group composes.
inline constexpr const char* kErrorPrefix = "orbel::ProcessGroupUCX ";

// "<UCX's text> (UCX status <number>)"
std::string status_text(ucs_status_t status);

// Throws std::runtime_error "<prefix><what>: <status text>".
[[noreturn]] void throw_status(const std::string& what, ucs_status_t status);

inline void check_status(const std::string& what, ucs_status_t status) {
  if (status != UCS_OK) throw_status(what, status);
}

}  // namespace orbel::ucx
