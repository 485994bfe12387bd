# Install rules and the CMake package configuration live here.
#
# find_package(orbel_io CONFIG) gives orbel_io::orbel_io (IOContext) and
# orbel_io::orbel (the UCX process group). Torch is a public dependency (our
# headers include its headers), found by the package config; UCX stays a
# private dependency of liborbel.so and consumers never see it.
include(CMakePackageConfigHelpers)

set(ORBEL_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/orbel_io")

# Both libraries are installed side by side: liborbel_io.so finds
# liborbel.so through $ORIGIN, wherever the prefix is moved. They also need
# torch's lib dir themselves: the loader resolves a library's dependencies
# through that library's own RUNPATH, and a program linked with --as-needed
# (torch's target adds it) may not load libc10.so before ours ask for it.
set_target_properties(orbel orbel_io PROPERTIES
  INSTALL_RPATH "$ORIGIN;${ORBEL_TORCH_LIBDIR}")

# torch's headers need C++20, so everything that includes ours does too;
# torch's own target does not pass that on.
target_compile_features(orbel_torch INTERFACE cxx_std_20)

# orbel_torch is part of the export because both libraries link it
# publicly; installed, it stands for the consumer's own torch target.
install(TARGETS orbel orbel_io orbel_torch
  EXPORT orbel_ioTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/orbel"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  FILES_MATCHING PATTERN "*.hpp")

install(EXPORT orbel_ioTargets
  NAMESPACE orbel_io::
  FILE orbel_ioTargets.cmake
  DESTINATION "${ORBEL_PACKAGE_DIR}")

# The torch this build used, as a last-resort hint for consumers that do not
# put torch on CMAKE_PREFIX_PATH themselves.
set(ORBEL_TORCH_CONFIG_DIR "${Torch_DIR}")
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/orbel_ioConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/orbel_ioConfig.cmake"
  INSTALL_DESTINATION "${ORBEL_PACKAGE_DIR}")
# 0.x: a new minor version may break the interface.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/orbel_ioConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/orbel_ioConfig.cmake"
  "${PROJECT_BINARY_DIR}/orbel_ioConfigVersion.cmake"
  DESTINATION "${ORBEL_PACKAGE_DIR}")
