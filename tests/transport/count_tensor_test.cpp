// The count tensor in its two forms.
#include <gtest/gtest.h>

#include "transport/count_tensor.hpp"

namespace orbel {
namespace {

TEST(CountTensor, HoldsAnyInt64InShapeOne) {
  // 1 << 40 does not fit in 32 bits, and the two limits show that no value is reserved or clipped.
  for (int64_t value : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1} << 40,
                        std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(value);
    at::Tensor t = make_count_tensor(value);
    // item() would read a zero-dimensional scalar just as well, so the shape needs its own check.
    EXPECT_EQ(t.dim(), 1);
    EXPECT_EQ(t.numel(), 1);
    EXPECT_EQ(t.scalar_type(), at::kLong);
    EXPECT_TRUE(t.device().is_cpu());
    EXPECT_FALSE(t.requires_grad());
    EXPECT_EQ(t.item<int64_t>(), value);
  }
}

TEST(CountTensor, ReceivingFormReadsZeroUntilFilled) {
  at::Tensor t = make_receive_count_tensor();
  EXPECT_EQ(t.sizes(), at::IntArrayRef({1}));
  EXPECT_EQ(t.scalar_type(), at::kLong);
  EXPECT_EQ(t.item<int64_t>(), 0);
}

TEST(ByteTensor, IsAFreshContiguousUint8Vector) {
  for (unsigned long size : {0ul, 1ul, 4097ul}) {
    at::Tensor t = make_byte_tensor(size);
    EXPECT_EQ(t.dim(), 1);
    EXPECT_EQ(t.numel(), static_cast<int64_t>(size));
    EXPECT_EQ(t.scalar_type(), at::kByte);
    EXPECT_TRUE(t.is_contiguous());
  }
  // Both temporaries live until the whole comparison ends, so the second cannot simply reuse
  // memory freed by the first.
  EXPECT_NE(make_byte_tensor(16).data_ptr(), make_byte_tensor(16).data_ptr());
}

}  // namespace
}  // namespace orbel
