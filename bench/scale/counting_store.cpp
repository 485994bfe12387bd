/*
 * Wraps a c10d store, forwarding each operation to it while tallying how often it was asked and
 * which address keys were read. The tallies sit in a Shared block that a store and its clones hold
 * together, so calls made through a clone show up in the original's counts(). Counters are atomics
 * and the address set has a mutex, because calls may come from several threads. Operations count
 * before they are forwarded, so one that throws or blocks is already included.
 */
#include "counting_store.hpp"

#include <utility>

namespace orbel_scale {

const char* store_op_name(StoreOp op) {
  static const char* const names[] = {
      "set", "get", "compareSet", "add", "deleteKey", "check", "getNumKeys", "wait",
      "append", "multiGet", "multiSet", "listKeys", "queuePush", "queuePop", "queueLen",
      "barrier"};
  // Checks only the number of names, not their order: a new operation must take the same position
  // here as in StoreOp, ahead of kCount.
  static_assert(sizeof(names) / sizeof(names[0]) == static_cast<int>(StoreOp::kCount));
  return names[static_cast<int>(op)];
}

// Weighs by keys: one multiGet of 3 keys adds 3 here but 1 in total_calls.
std::uint64_t StoreCounts::total_ops() const {
  std::uint64_t n = 0;
  for (auto v : ops) n += v;
  return n;
}

std::uint64_t StoreCounts::total_calls() const {
  std::uint64_t n = 0;
  for (auto v : calls) n += v;
  return n;
}

CountingStore::CountingStore(c10::intrusive_ptr<c10d::Store> inner)
    : CountingStore(std::move(inner), std::make_shared<Shared>()) {}

// The base class is initialised before the members, so the timeout is read from inner before it is
// moved away. inner must not be null.
CountingStore::CountingStore(c10::intrusive_ptr<c10d::Store> inner,
                             std::shared_ptr<Shared> shared)
    : Store(inner->getTimeout()), inner_(std::move(inner)), shared_(std::move(shared)) {}

// Each counter is loaded on its own, so totals read while other threads are calling the store may
// not belong to a single instant.
StoreCounts CountingStore::counts() const {
  StoreCounts c;
  for (int i = 0; i < static_cast<int>(StoreOp::kCount); ++i) {
    c.ops[i] = shared_->ops[i].load();
    c.calls[i] = shared_->calls[i].load();
  }
  std::lock_guard<std::mutex> lock(shared_->mutex);
  c.addresses_read = shared_->addresses.size();
  return c;
}

// Both additions are atomic, but not as a pair. An empty multiGet adds 0 keys and 1 call.
void CountingStore::count(StoreOp op, std::uint64_t keys) {
  shared_->ops[static_cast<int>(op)] += keys;
  shared_->calls[static_cast<int>(op)] += 1;
}

// A rank connects to a peer exactly when it reads the peer's address, so
// distinct address keys read = endpoints created.
void CountingStore::note_read(const std::string& key) {
  // Matches the text anywhere in the key, so prefixes put in front by other layers don't matter.
  if (key.find("/address/") == std::string::npos) return;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // The set drops repeats: reading the same peer's address twice still counts as one.
  shared_->addresses.insert(key);
}

c10::intrusive_ptr<c10d::Store> CountingStore::clone() {
  // The clone gets its own inner client but the same counters.
  return c10::make_intrusive<CountingStore>(inner_->clone(), shared_);
}

void CountingStore::set(const std::string& key, const std::vector<uint8_t>& value) {
  count(StoreOp::kSet);
  inner_->set(key, value);
}

std::vector<uint8_t> CountingStore::compareSet(const std::string& key,
                                               const std::vector<uint8_t>& current,
                                               const std::vector<uint8_t>& desired) {
  count(StoreOp::kCompareSet);
  return inner_->compareSet(key, current, desired);
}

std::vector<uint8_t> CountingStore::get(const std::string& key) {
  count(StoreOp::kGet);
  auto value = inner_->get(key);
  // Noted only once the get has returned, so a read that throws adds to the operation count but
  // not to the addresses.
  note_read(key);
  return value;
}

int64_t CountingStore::add(const std::string& key, int64_t value) {
  count(StoreOp::kAdd);
  return inner_->add(key, value);
}

bool CountingStore::deleteKey(const std::string& key) {
  count(StoreOp::kDeleteKey);
  return inner_->deleteKey(key);
}

bool CountingStore::check(const std::vector<std::string>& keys) {
  count(StoreOp::kCheck);
  return inner_->check(keys);
}

int64_t CountingStore::getNumKeys() {
  count(StoreOp::kGetNumKeys);
  return inner_->getNumKeys();
}

void CountingStore::wait(const std::vector<std::string>& keys) {
  count(StoreOp::kWait);
  inner_->wait(keys);
}

void CountingStore::wait(const std::vector<std::string>& keys,
                         const std::chrono::milliseconds& timeout) {
  count(StoreOp::kWait);
  inner_->wait(keys, timeout);
}

const std::chrono::milliseconds& CountingStore::getTimeout() const noexcept {
  // The timeout in force is the inner store's; the base class was given a value only at
  // construction, and setTimeout goes to the inner store alone. Neither call is counted.
  return inner_->getTimeout();
}

void CountingStore::setTimeout(const std::chrono::milliseconds& timeout) {
  inner_->setTimeout(timeout);
}

void CountingStore::append(const std::string& key, const std::vector<uint8_t>& value) {
  count(StoreOp::kAppend);
  inner_->append(key, value);
}

std::vector<std::vector<uint8_t>> CountingStore::multiGet(
    const std::vector<std::string>& keys) {
  count(StoreOp::kMultiGet, keys.size());
  auto values = inner_->multiGet(keys);
  // Keys are noted after the whole batch has returned; if it throws, none of them is.
  for (const auto& key : keys) note_read(key);
  return values;
}

void CountingStore::multiSet(const std::vector<std::string>& keys,
                             const std::vector<std::vector<uint8_t>>& values) {
  count(StoreOp::kMultiSet, keys.size());
  inner_->multiSet(keys, values);
}

bool CountingStore::hasExtendedApi() const { return inner_->hasExtendedApi(); }

void CountingStore::queuePush(const std::string& key, const std::vector<uint8_t>& value) {
  count(StoreOp::kQueuePush);
  inner_->queuePush(key, value);
}

std::vector<uint8_t> CountingStore::queuePop(const std::string& key, bool block) {
  count(StoreOp::kQueuePop);
  return inner_->queuePop(key, block);
}

int64_t CountingStore::queueLen(const std::string& key) {
  count(StoreOp::kQueueLen);
  return inner_->queueLen(key);
}

std::vector<std::string> CountingStore::listKeys() {
  count(StoreOp::kListKeys);
  return inner_->listKeys();
}

void CountingStore::barrier(const std::string& key, int64_t world_size,
                            const std::chrono::milliseconds& timeout) {
  // Counts as one operation however the inner store carries it out, since calls the inner store
  // makes on itself don't pass through this wrapper.
  count(StoreOp::kBarrier);
  inner_->barrier(key, world_size, timeout);
}

}  // namespace orbel_scale
