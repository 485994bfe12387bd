#pragma once

#include <exception>
#include <string>

namespace sharded_write {

// Writes `line` and a newline to stderr in one write, so the messages of
// ranks that share a terminal or a pipe (torchrun, --local) never interleave
// mid-line the way piecewise std::cerr output does.
void log_line(const std::string& line);

// What `e` says, without the C++ backtrace torch's own errors (c10::Error)
// carry in what(): the reason is what a user needs, not our stack.
std::string error_text(const std::exception& e);

}  // namespace sharded_write
