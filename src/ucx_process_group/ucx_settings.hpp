#pragma once

#include <chrono>

#include <ucp/api/ucp.h>

namespace orbel::ucx {

// Throws std::runtime_error naming the variable when the user's UCX
// environment asks for something this UCX cannot do safely.
void check_user_settings();

// Sets, in `config`, what the process group needs unless the user chose
// otherwise through UCX's own environment (see ucx_settings.cpp).
void apply_defaults(ucp_config_t* config, std::chrono::milliseconds keepalive);

}  // namespace orbel::ucx
