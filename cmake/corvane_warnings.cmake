# Strict warnings for our own targets only; third-party code is built without them.
function(corvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
