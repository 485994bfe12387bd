// How start-up grows with the number of ranks, driven by scripts/scale:
// `startup` runs N real rank processes through the IOContext constructor,
// a barrier, a broadcast and a gather; `store` measures the TCPStore
// server's throughput. Any process that fails makes the exit status non-zero.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common.hpp"

int main(int argc, char** argv) {
  using namespace orbel_scale;
  Options o;
  try {
    o = parse_options(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbel_scale: %s\n", e.what());
    return 2;
  }
  // torch's store client looks up its socket's host name on connect; where
  // no DNS server answers, each lookup would wait out the resolver's 5 s
  // (before the start signal, so only the run's length would suffer).
  ::setenv("RES_OPTIONS", "timeout:1 attempts:1", 0);
  try {
    const LoadedLibraries libs = loaded_libraries();
    std::printf("orbel_scale: liborbel_io.so from %s\norbel_scale: liborbel.so from %s\n",
                libs.orbel_io.c_str(), libs.orbel.c_str());
    std::fflush(stdout);
    if (!o.expect_lib_dir.empty()) require_libraries_from(o.expect_lib_dir, libs);
    return o.mode == "startup" ? launch_startup(o) : launch_store_throughput(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbel_scale: %s\n", e.what());
    return 1;
  }
}
