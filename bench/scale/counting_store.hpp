#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <torch/csrc/distributed/c10d/Store.hpp>

namespace orbel_scale {

// The store operations a rank can make, one counter each.
enum class StoreOp {
  kSet, kGet, kCompareSet, kAdd, kDeleteKey, kCheck, kGetNumKeys, kWait,
  kAppend, kMultiGet, kMultiSet, kListKeys, kQueuePush, kQueuePop, kQueueLen,
  kBarrier, kCount
};
const char* store_op_name(StoreOp op);

// What one rank asked of the store so far. multiGet and multiSet count one
// per key in `ops` and one per call in `calls`; everything else counts one
// per call in both.
struct StoreCounts {
  std::array<std::uint64_t, static_cast<int>(StoreOp::kCount)> ops{};
  std::array<std::uint64_t, static_cast<int>(StoreOp::kCount)> calls{};
  std::uint64_t addresses_read = 0;  // distinct ".../address/<rank>" keys got

  std::uint64_t total_ops() const;
  std::uint64_t total_calls() const;
};

// Forwards every operation to the wrapped store and counts it, so the
// benchmark sees what the process group asks of the store without any seam
// in the library. Clones share the counters.
class CountingStore : public c10d::Store {
 public:
  explicit CountingStore(c10::intrusive_ptr<c10d::Store> inner);

  StoreCounts counts() const;

  c10::intrusive_ptr<Store> clone() override;
  using Store::set;
  void set(const std::string& key, const std::vector<uint8_t>& value) override;
  using Store::compareSet;
  std::vector<uint8_t> compareSet(const std::string& key,
                                  const std::vector<uint8_t>& current,
                                  const std::vector<uint8_t>& desired) override;
  std::vector<uint8_t> get(const std::string& key) override;
  int64_t add(const std::string& key, int64_t value) override;
  bool deleteKey(const std::string& key) override;
  bool check(const std::vector<std::string>& keys) override;
  int64_t getNumKeys() override;
  void wait(const std::vector<std::string>& keys) override;
  void wait(const std::vector<std::string>& keys,
            const std::chrono::milliseconds& timeout) override;
  const std::chrono::milliseconds& getTimeout() const noexcept override;
  void setTimeout(const std::chrono::milliseconds& timeout) override;
  void append(const std::string& key, const std::vector<uint8_t>& value) override;
  std::vector<std::vector<uint8_t>> multiGet(const std::vector<std::string>& keys) override;
  void multiSet(const std::vector<std::string>& keys,
                const std::vector<std::vector<uint8_t>>& values) override;
  bool hasExtendedApi() const override;
  void queuePush(const std::string& key, const std::vector<uint8_t>& value) override;
  std::vector<uint8_t> queuePop(const std::string& key, bool block) override;
  int64_t queueLen(const std::string& key) override;
  std::vector<std::string> listKeys() override;
  using Store::barrier;
  void barrier(const std::string& key, int64_t world_size,
               const std::chrono::milliseconds& timeout) override;

 public:
  struct Shared {
    std::array<std::atomic<std::uint64_t>, static_cast<int>(StoreOp::kCount)> ops{};
    std::array<std::atomic<std::uint64_t>, static_cast<int>(StoreOp::kCount)> calls{};
    mutable std::mutex mutex;
    std::set<std::string> addresses;  // the process group may call from its own thread
  };
  // For clone(): the new client counts into the same totals.
  CountingStore(c10::intrusive_ptr<c10d::Store> inner, std::shared_ptr<Shared> shared);

 private:
  void count(StoreOp op, std::uint64_t keys = 1);
  void note_read(const std::string& key);

  c10::intrusive_ptr<c10d::Store> inner_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orbel_scale
