# Compiles through ccache when it is installed (scripts/setup installs it), unless the configuring
# user chose a launcher of their own or turned CORVANE_CCACHE off.
#
# The cache is keyed relative to the repository (CCACHE_BASEDIR) and ignores the working folder
# (CCACHE_NOHASHDIR), so a fresh clone at another path, such as a CI checkout, is served from what
# an earlier build compiled. Nothing of it lives in the repository: the cache is ccache's own
# folder under ~/.cache (CCACHE_DIR overrides it).
include_guard(GLOBAL)

option(CORVANE_CCACHE "Compile through ccache when it is installed" ON)
if(CORVANE_CCACHE AND NOT CMAKE_C_COMPILER_LAUNCHER AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(CORVANE_CCACHE_PROGRAM ccache)
  if(CORVANE_CCACHE_PROGRAM)
    set(launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true ${CORVANE_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endif()
