#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orbel::testing {

// Deterministic bytes that differ by seed and position (and cover every
// byte value once the length passes 256).
inline std::vector<unsigned char> pattern_bytes(size_t size, unsigned seed) {
  std::vector<unsigned char> out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<unsigned char>((x >> 24) ^ i);
  }
  return out;
}

inline std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace orbel::testing
