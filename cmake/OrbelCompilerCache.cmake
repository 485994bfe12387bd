# Compiles through ccache when it is installed and no launcher was chosen.
# Paths under the source tree are hashed relative to it, so a second
# checkout of the same sources (a CI clone, a worktree) reuses the objects
# that another checkout compiled.
if(CMAKE_CXX_COMPILER_LAUNCHER OR DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  return()
endif()
find_program(ORBEL_CCACHE ccache)
if(ORBEL_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${ORBEL_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
