#pragma once

#include <string>

namespace orbel::ucx {

// The CPUs a process may run on (its affinity, as taskset or a batch
// scheduler's cpuset sets it), written as a line the ranks of one host
// pool in the store: together, their lines say how many cores the group
// has on that host. A job confined to two of a large host's cores shares
// those two, however many the host has.

// This process's CPUs, as a line "3,5,6\n".
std::string own_cpus_line();

// How many distinct CPUs the lines name, together; a field that does not
// parse is skipped.
int cpus_named(const std::string& lines);

}  // namespace orbel::ucx
