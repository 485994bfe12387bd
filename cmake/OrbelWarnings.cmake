# Our own targets compile warning-free with -Wall -Wextra; third-party
# headers (torch) are included as system headers so their noise stays out.
function(orbel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
