#pragma once

#include <chrono>

#include <ucp/api/ucp.h>

namespace orbel::ucx {

// Whether UCX_TLS (unset: every transport) lets UCX use its shared-memory
// transports.
bool shared_memory_selected();
// Whether it lets UCX use the SysV shared-memory transport.
bool sysv_selected();

// Throws std::runtime_error naming the variable when the user's UCX
// environment asks for something this UCX cannot do safely.
void check_user_settings();

// Sets, in `config`, what the process group needs unless the user chose
// otherwise through UCX's own environment (see ucx_settings.cpp).
void apply_defaults(ucp_config_t* config, std::chrono::milliseconds keepalive);

// Sets, in the process's environment, the defaults that UCX takes only
// from there (see ucx_settings.cpp), unless the user has set them; call
// before the worker is made.
void apply_environment_defaults();

}  // namespace orbel::ucx
