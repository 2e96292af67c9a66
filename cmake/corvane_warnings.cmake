# Strict warnings for our own targets only; third-party code is built without them.
# Warnings fail the build only where we control the compiler: scripts/build (and so CI) turns
# CORVANE_WERROR on. A user's or packager's build of any build type must never stop on a
# compiler's false warning (g++ 12 reports some at -O3 that are not there at -O2).
option(CORVANE_WERROR "Treat warnings in our code as errors" OFF)

function(corvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
