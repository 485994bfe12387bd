#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sharded_write {

// Little-endian packing for the few records ranks exchange, so the bytes mean
// the same on every rank whatever its compiler lays out.
class Packer {
 public:
  Packer& u8(std::uint8_t v);
  Packer& u64(std::uint64_t v);
  Packer& f64(double v);
  Packer& str(const std::string& v);
  std::vector<unsigned char>& bytes() { return out_; }

 private:
  std::vector<unsigned char> out_;
};

class Unpacker {
 public:
  explicit Unpacker(const std::vector<unsigned char>& in) : in_(in) {}
  std::uint8_t u8();
  std::uint64_t u64();
  double f64();
  std::string str();
  bool done() const { return pos_ == in_.size(); }

 private:
  void need(std::size_t n) const;
  const std::vector<unsigned char>& in_;
  std::size_t pos_ = 0;
};

}  // namespace sharded_write
