// How start-up grows with the number of ranks, driven by scripts/scale:
// `startup` runs N real rank processes through the IOContext constructor,
// a barrier, a broadcast and a gather; `store` measures the TCPStore
// server's throughput. Any process that fails makes the exit status non-zero.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "common.hpp"

namespace orbel_scale {
namespace {

std::string g_who = "orbel_scale";

// A rank that fails must not unwind: destroying a context whose peers are
// still waiting on it could block, so report and leave at once.
[[noreturn]] void fail_fast() {
  const char* what = "unknown error";
  try {
    if (auto e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "%s: %s\n", g_who.c_str(), what);
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace
}  // namespace orbel_scale

int main(int argc, char** argv) {
  using namespace orbel_scale;
  Options o;
  try {
    o = parse_options(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbel_scale: %s\n", e.what());
    return 2;
  }
  if (!o.role.empty()) {
    g_who = "orbel_scale " + o.role + " " + std::to_string(o.index);
    std::set_terminate(fail_fast);  // uncaught exceptions end there
    if (o.role == "rank") return run_startup_rank(o);
    if (o.role == "client") return run_store_client(o);
    std::fprintf(stderr, "orbel_scale: unknown role '%s'\n", o.role.c_str());
    return 2;
  }
  try {
    const LoadedLibraries libs = loaded_libraries();
    std::printf("orbel_scale: liborbel_io.so from %s\norbel_scale: liborbel.so from %s\n",
                libs.orbel_io.c_str(), libs.orbel.c_str());
    std::fflush(stdout);
    if (!o.expect_lib_dir.empty()) require_libraries_from(o.expect_lib_dir, libs);
    return o.mode == "startup" ? launch_startup(o, argc, argv)
                               : launch_store_throughput(o, argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbel_scale: %s\n", e.what());
    return 1;
  }
}
