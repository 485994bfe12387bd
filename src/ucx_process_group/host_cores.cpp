/*
 * Describes the CPUs this process may run on as one line of text, and counts the distinct CPUs
 * named across several such lines, so that a core shared by several processes counts once.
 */
#include "host_cores.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>
#include <vector>

namespace orbel::ucx {

std::string own_cpus_line() {
  std::vector<long> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
  if (cpus.empty()) {
    // Without an affinity to read, every online CPU.
    for (long cpu = 0; cpu < std::max(::sysconf(_SC_NPROCESSORS_ONLN), 1L); ++cpu) {
      cpus.push_back(cpu);
    }
  }
  std::string line;
  for (long cpu : cpus) line += (line.empty() ? "" : ",") + std::to_string(cpu);
  return line + '\n';
}

int cpus_named(const std::string& lines) {
  std::set<long> cpus;
  std::string_view rest(lines);
  while (!rest.empty()) {
    // The last field may lack a separator: npos is then cut to the remaining size. The lines "3,5"
    // and "5,6" yield four fields and a count of 3.
    const size_t end = std::min(rest.find_first_of(",\n"), rest.size());
    long cpu = -1;
    const std::string_view field = rest.substr(0, end);
    const auto [ptr, error] = std::from_chars(field.data(), field.data() + field.size(), cpu);
    // The whole field must be a number: an empty one, "4x" and "-1" are all left out.
    if (error == std::errc() && ptr == field.data() + field.size() && cpu >= 0) cpus.insert(cpu);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return static_cast<int>(cpus.size());
}

}  // namespace orbel::ucx
