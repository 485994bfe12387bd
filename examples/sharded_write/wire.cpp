/*
 * Turns numbers and strings into a flat byte sequence and back. Nothing in the bytes marks a
 * field's type, so reads must repeat the order of the writes.
 */
#include "wire.hpp"

#include <bit>

namespace sharded_write {

Packer& Packer::u8(std::uint8_t v) {
  out_.push_back(v);
  return *this;
}

Packer& Packer::u64(std::uint64_t v) {
  // Lowest byte first: 258 becomes 2, 1, then six zeros.
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<unsigned char>(v >> (8 * i)));
  return *this;
}

Packer& Packer::f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }

Packer& Packer::str(const std::string& v) {
  u64(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
  return *this;
}

void Unpacker::need(std::size_t n) const {
  // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could for a huge
  // length from a peer.
  if (in_.size() - pos_ < n) {
    throw std::runtime_error("malformed record from a peer: needs " + std::to_string(n) +
                             " more bytes at offset " + std::to_string(pos_) + " of " +
                             std::to_string(in_.size()));
  }
}

std::uint8_t Unpacker::u8() {
  need(1);
  return in_[pos_++];
}

std::uint64_t Unpacker::u64() {
  need(8);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
  pos_ += 8;
  return v;
}

double Unpacker::f64() { return std::bit_cast<double>(u64()); }

std::string Unpacker::str() {
  const std::uint64_t n = u64();
  // Checked before the string is built, so a length beyond the input throws here.
  need(n);
  std::string v(in_.begin() + static_cast<long>(pos_), in_.begin() + static_cast<long>(pos_ + n));
  pos_ += n;
  return v;
}

}  // namespace sharded_write
