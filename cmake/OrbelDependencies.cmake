# Locates libtorch (from the project's virtualenv unless Torch_DIR is given)
# and UCX (through pkg-config).
if(NOT Torch_DIR)
  # A Python package build brings its interpreter: use that one's torch.
  if(NOT ORBEL_PYTHON AND Python_EXECUTABLE)
    set(ORBEL_PYTHON "${Python_EXECUTABLE}" CACHE FILEPATH "Python with torch")
  endif()
  find_program(ORBEL_PYTHON NAMES python3 python
    HINTS "${CMAKE_CURRENT_SOURCE_DIR}/.venv/bin" NO_DEFAULT_PATH)
  if(NOT ORBEL_PYTHON)
    find_program(ORBEL_PYTHON NAMES python3 python)
  endif()
  execute_process(
    COMMAND "${ORBEL_PYTHON}" -c "import torch.utils; print(torch.utils.cmake_prefix_path)"
    OUTPUT_VARIABLE ORBEL_TORCH_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE ORBEL_TORCH_FOUND)
  if(ORBEL_TORCH_FOUND EQUAL 0)
    list(APPEND CMAKE_PREFIX_PATH "${ORBEL_TORCH_PREFIX}")
  endif()
endif()
find_package(Torch REQUIRED CONFIG)

find_package(PkgConfig REQUIRED)
pkg_check_modules(UCX REQUIRED IMPORTED_TARGET ucx)

# One interface target carries what every torch-using target needs.
add_library(orbel_torch INTERFACE)
target_link_libraries(orbel_torch INTERFACE torch)
get_filename_component(ORBEL_TORCH_LIBDIR "${TORCH_LIBRARY}" DIRECTORY)
