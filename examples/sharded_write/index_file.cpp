/*
 * Renders the shard layout and checksums as JSON and puts the result in place in two steps, a
 * temporary file and then a rename. Both failure paths remove the temporary file before throwing.
 */
#include "index_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sharded_write {
namespace {

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the control-character
    // test below; unsigned, UTF-8 bytes go through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string render(const std::string& output, std::uint64_t seed, const Layout& layout,
                   const std::vector<ShardCheck>& checks) {
  std::ostringstream json;
  json << "{\n  \"format\": \"orbel_sharded_write.index/1\",\n"
       << "  \"file\": " << json_string(base_name(output)) << ",\n"
       << "  \"total_bytes\": " << layout.total << ",\n"
       << "  \"world_size\": " << layout.lengths.size() << ",\n"
       << "  \"seed\": " << seed << ",\n"
       << "  \"checksum\": \"fnv1a64\",\n"
       << "  \"shards\": [";
  for (std::size_t i = 0; i < checks.size(); ++i) {
    // Sixteen hex digits and the terminator; zero padding keeps the width fixed, so 255 becomes
    // 00000000000000ff.
    char checksum[17];
    std::snprintf(checksum, sizeof(checksum), "%016llx",
                  static_cast<unsigned long long>(checks[i].actual));
    json << (i == 0 ? "\n" : ",\n") << "    {\"rank\": " << checks[i].rank
         << ", \"offset\": " << checks[i].offset << ", \"length\": " << checks[i].length
         << ", \"checksum\": \"" << checksum << "\"}";
  }
  json << "\n  ]\n}\n";
  return json.str();
}

}  // namespace

std::string index_path(const std::string& output) { return output + ".index"; }

void write_index(const std::string& output, std::uint64_t seed, const Layout& layout,
                 const std::vector<ShardCheck>& checks) {
  const std::string path = index_path(output);
  // The temporary name sits in the same directory as the target, because rename cannot cross file
  // systems.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << render(output, seed, layout, checks);
    // Flushing pushes buffered data out before the stream is tested, so a full disk shows up here
    // and not in the destructor, which would swallow it.
    out.flush();
    if (!out) {
      // The text is saved first because std::remove may overwrite errno.
      const std::string reason = std::strerror(errno);
      std::remove(tmp.c_str());
      throw std::runtime_error("writing index '" + tmp + "': " + reason);
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    std::remove(tmp.c_str());
    throw std::runtime_error("renaming index '" + tmp + "' to '" + path + "': " + reason);
  }
}

}  // namespace sharded_write
