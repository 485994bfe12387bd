/*
 * Wraps a c10d store so that a test can see how much traffic the code under test causes. A counted
 * operation first records itself in the shared counters and then goes to the inner store, so a
 * call that blocks or throws there is counted too. One mutex guards the counters and is released
 * before the inner call, which keeps a blocking get or wait from holding up other threads or the
 * accessors.
 */
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <torch/csrc/distributed/c10d/Store.hpp>

namespace orbel::testing {

// A store that forwards every call to another and counts them: requests
// by kind, and which group addresses ("/address/<rank>" keys) were read.
class CountingStore : public c10d::Store {
 public:
  explicit CountingStore(c10::intrusive_ptr<c10d::Store> inner) : inner_(std::move(inner)) {}

  // Returns a copy taken under the lock, so the caller can walk it while other threads go on
  // counting.
  std::map<std::string, int64_t> requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }
  int64_t requests_of(const std::string& kind) const {
    // Works on the copy and takes no lock of its own, since requests() already locks the
    // non-recursive mutex. A kind that was not called gives 0.
    const auto all = requests();
    const auto it = all.find(kind);
    return it == all.end() ? 0 : it->second;
  }
  // Address keys read one at a time, with get.
  int64_t addresses_read_singly() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return addresses_read_singly_;
  }
  // Every address key read, once per read.
  std::vector<std::string> addresses_read() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return addresses_read_;
  }

  // Hands out a clone of the inner store itself, so calls made through the clone do not reach
  // these counters.
  c10::intrusive_ptr<c10d::Store> clone() override { return inner_->clone(); }
  void set(const std::string& key, const std::vector<uint8_t>& value) override {
    count("set");
    inner_->set(key, value);
  }
  std::vector<uint8_t> compareSet(const std::string& key, const std::vector<uint8_t>& expected,
                                  const std::vector<uint8_t>& desired) override {
    count("compareSet");
    return inner_->compareSet(key, expected, desired);
  }
  std::vector<uint8_t> get(const std::string& key) override {
    count("get", {key});
    return inner_->get(key);
  }
  int64_t add(const std::string& key, int64_t value) override {
    count("add");
    return inner_->add(key, value);
  }
  bool deleteKey(const std::string& key) override {
    count("deleteKey");
    return inner_->deleteKey(key);
  }
  bool check(const std::vector<std::string>& keys) override {
    count("check");
    return inner_->check(keys);
  }
  int64_t getNumKeys() override {
    count("getNumKeys");
    return inner_->getNumKeys();
  }
  void wait(const std::vector<std::string>& keys) override {
    count("wait");
    inner_->wait(keys);
  }
  void wait(const std::vector<std::string>& keys, const std::chrono::milliseconds& timeout) override {
    count("wait");
    inner_->wait(keys, timeout);
  }
  const std::chrono::milliseconds& getTimeout() const noexcept override {
    // Timeout calls pass through uncounted. The reference belongs to the inner store and is valid
    // no longer than that store.
    return inner_->getTimeout();
  }
  void setTimeout(const std::chrono::milliseconds& timeout) override { inner_->setTimeout(timeout); }
  std::vector<std::vector<uint8_t>> multiGet(const std::vector<std::string>& keys) override {
    count("multiGet", keys);
    return inner_->multiGet(keys);
  }
  void multiSet(const std::vector<std::string>& keys,
                const std::vector<std::vector<uint8_t>>& values) override {
    count("multiSet");
    inner_->multiSet(keys, values);
  }

 private:
  // A multiGet of three address keys adds 1 to its kind and 3 to addresses_read_, but nothing to
  // addresses_read_singly_. Callers pass keys only for operations that return values.
  void count(const std::string& kind, const std::vector<std::string>& read = {}) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++requests_[kind];
    for (const std::string& key : read) {
      // Searches the whole key, so a prefix in front of the address part does not hide it.
      if (key.find("/address/") == std::string::npos) continue;
      addresses_read_.push_back(key);
      if (kind == "get") ++addresses_read_singly_;
    }
  }

  c10::intrusive_ptr<c10d::Store> inner_;
  mutable std::mutex mutex_;
  std::map<std::string, int64_t> requests_;
  std::vector<std::string> addresses_read_;
  int64_t addresses_read_singly_ = 0;
};

}  // namespace orbel::testing
