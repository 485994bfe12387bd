// How start-up grows with the number of ranks, driven by scripts/scale:
// `startup` runs N real rank processes through the IOContext constructor,
// a barrier, a broadcast and a gather; `store` measures the TCPStore
// server's throughput. Any process that fails makes the exit status non-zero.
#include <cstdio>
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
  try {
    const LoadedLibraries libs = loaded_libraries();
    std::printf("orbel_scale: liborbel_io.so from %s\norbel_scale: liborbel.so from %s\n",
                libs.orbel_io.c_str(), libs.orbel.c_str());
    if (!o.expect_lib_dir.empty()) require_libraries_from(o.expect_lib_dir, libs);
    return o.mode == "startup" ? launch_startup(o) : launch_store_throughput(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbel_scale: %s\n", e.what());
    return 1;
  }
}
