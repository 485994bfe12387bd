#include "ucx_settings.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "address_frame.hpp"
#include "ucx_status.hpp"

namespace orbel::ucx {
namespace {

// The shared-memory transports keep a fragment's length in 16 bits, so a
// segment of 64 KiB or more makes every message longer than 64 KiB
// corrupt (UCX 1.13 then aborts on an assertion, or waits for ever).
constexpr uint64_t kLargestSharedMemorySegment = 65535;

// 32 KiB of data and UCX's 64-byte header, as its own 8 KiB default is.
constexpr uint64_t kSysvSegment = 32 * 1024 + 64;

// A size as UCX reads one ("65536", "64k", "64KB"); nothing when it is
// not one we can read, which UCX then judges itself.
std::optional<uint64_t> memory_units(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 15) return std::nullopt;
  std::string unit;
  for (size_t i = digits; i < text.size(); ++i) {
    unit += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  if (unit.size() == 2 && unit[1] == 'b') unit.pop_back();
  uint64_t scale = 0;
  if (unit.empty() || unit == "b") scale = 1;
  if (unit == "k") scale = uint64_t{1} << 10;
  if (unit == "m") scale = uint64_t{1} << 20;
  if (unit == "g") scale = uint64_t{1} << 30;
  if (scale == 0) return std::nullopt;
  const uint64_t count = std::stoull(text.substr(0, digits));
  return count > UINT64_MAX / scale ? UINT64_MAX : count * scale;
}

// Whether UCX_TLS (unset: every transport) lets UCX use a transport that
// one of `names` stands for (the transport's own name, or an alias such as
// "sm" for all of shared memory).
bool tls_selects(std::initializer_list<const char*> names) {
  const char* tls = std::getenv("UCX_TLS");
  if (tls == nullptr || *tls == '\0') return true;
  std::string list(tls);
  const bool excluding = list.front() == '^';
  if (excluding) list.erase(0, 1);
  bool named = false;
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(begin, end - begin);
    for (const char* n : names) named = named || name == n;
    if (!excluding && name == "all") named = true;
    begin = end + 1;
  }
  return excluding ? !named : named;
}

}  // namespace

// Setting a transport's option that UCX_TLS leaves out makes UCX warn
// about an invalid configuration: each default applies only where its
// transport may be used.
bool shared_memory_selected() {
  return tls_selects({"sm", "shm", "mm", "posix", "sysv", "xpmem"});
}

bool sysv_selected() { return tls_selects({"sm", "shm", "mm", "sysv"}); }

void check_user_settings() {
  // Without shared memory the segments are never made.
  if (!shared_memory_selected()) return;
  const UcxVersion ucx = running_ucx_version();
  if (ucx.major > 1 || (ucx.major == 1 && ucx.minor > 13)) return;
  for (const char* name : {"UCX_MM_SEG_SIZE", "UCX_SYSV_SEG_SIZE", "UCX_POSIX_SEG_SIZE"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::optional<uint64_t> bytes = memory_units(value);
    if (!bytes || *bytes <= kLargestSharedMemorySegment) continue;
    throw std::runtime_error(std::string(kErrorPrefix) + name + "=" + value + " is " +
                             std::to_string(*bytes) + " bytes: UCX " + std::to_string(ucx.major) +
                             "." + std::to_string(ucx.minor) +
                             " corrupts shared-memory messages through segments of more than " +
                             std::to_string(kLargestSharedMemorySegment) +
                             " bytes; set at most that, or leave it unset");
  }
}

// Settings we need unless the user chose otherwise through UCX's own
// environment: a keep-alive short enough that a killed rank is found within
// seconds, and shared memory that reports a dead peer instead of hanging.
void apply_defaults(ucp_config_t* config, std::chrono::milliseconds keepalive) {
  struct Default {
    const char* name;
    std::string value;
    bool applies;
  };
  const Default defaults[] = {
      {"KEEPALIVE_INTERVAL", std::to_string(keepalive.count()) + "ms", true},
      {"MM_ERROR_HANDLING", "y", shared_memory_selected()},
  };
  for (const auto& d : defaults) {
    const std::string env = std::string("UCX_") + d.name;
    if (d.applies && std::getenv(env.c_str()) == nullptr) ucp_config_modify(config, d.name, d.value.c_str());
  }
}

// UCX moves a large message on one host through one shared-memory segment
// per fragment, and pays per fragment: 32 KiB segments instead of its
// 8 KiB move 64 KiB to 64 MiB collectives 1.0-1.7 times as fast (2
// ranks; 1.1-3.5 at 4 on two cores), 8-byte ones no slower. Only
// SysV's, which carries the data when both shared-memory transports are
// there: its receive pool (16 MiB per rank with them, 4 MiB with UCX's) is
// kernel memory, outside /dev/shm and a file-size limit, while the POSIX
// transport keeps its pool at UCX's size. A setting in the UCP
// configuration reaches both transports alike, so this one goes into the
// environment, where UCX reads a single transport's settings; a user's
// choice of either variable stands.
void apply_environment_defaults() {
  if (!sysv_selected() || std::getenv("UCX_MM_SEG_SIZE") != nullptr) return;
  ::setenv("UCX_SYSV_SEG_SIZE", std::to_string(kSysvSegment).c_str(), /*overwrite=*/0);
}

}  // namespace orbel::ucx
