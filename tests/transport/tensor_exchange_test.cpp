// The count tensor in its two forms.
#include <gtest/gtest.h>

#include "transport/tensor_exchange.hpp"

namespace orbel {
namespace {

TEST(CountTensor, HoldsAnyInt64InShapeOne) {
  for (int64_t value : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1} << 40,
                        std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(value);
    at::Tensor t = make_count_tensor(value);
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

TEST(ByteTensor, IsAFreshContiguousUint8VectorOwnedByTheCallerAlone) {
  for (unsigned long size : {0ul, 1ul, 4097ul}) {
    SCOPED_TRACE(size);
    at::Tensor t = make_byte_tensor(size);
    EXPECT_EQ(t.dim(), 1);
    EXPECT_EQ(t.numel(), static_cast<int64_t>(size));
    EXPECT_EQ(t.scalar_type(), at::kByte);
    EXPECT_TRUE(t.device().is_cpu());
    EXPECT_TRUE(t.is_contiguous());
    // Not kept in a pool nor cut from a larger buffer: the only handle is
    // ours, and its storage is exactly the payload.
    EXPECT_EQ(t.use_count(), 1u);
    EXPECT_EQ(t.storage().use_count(), 1u);
    EXPECT_EQ(t.storage_offset(), 0);
    EXPECT_EQ(t.storage().nbytes(), size);
  }
}

}  // namespace
}  // namespace orbel
