#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <orbel/io_context.hpp>

namespace orbel {

// Memory for bytes that must be received whatever the caller's placement
// does: where it throws, the bytes go to a buffer of our own and are
// dropped, and the exception waits until the collective is over, so that
// no other rank is left waiting for this one.
class PlacedBytes {
 public:
  PlacedBytes(const IOContext::Placement& place, unsigned long size) {
    try {
      data_ = static_cast<unsigned char*>(place(size));
      if (data_ == nullptr && size != 0) {
        throw std::invalid_argument("orbel::IOContext: the placement gave no memory for " +
                                    std::to_string(size) + " bytes");
      }
    } catch (...) {
      failure_ = std::current_exception();
      dropped_.resize(size);
      data_ = dropped_.data();
    }
  }

  unsigned char* data() const { return data_; }

  // Throws what the placement threw, if it did.
  void rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  unsigned char* data_ = nullptr;
  std::exception_ptr failure_;
  std::vector<unsigned char> dropped_;
};

}  // namespace orbel
