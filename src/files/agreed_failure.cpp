#include <orbel/io_context.hpp>

namespace orbel {

AgreedFailure::AgreedFailure(const std::string& message, int local_errno, int failed_ranks)
    : std::runtime_error(message), local_errno_(local_errno), failed_ranks_(failed_ranks) {}

// Defined here so the class's type information lives in this library alone
// and a catch in the caller's program matches it.
AgreedFailure::~AgreedFailure() = default;

}  // namespace orbel
