# Warnings for our own targets only (third-party headers are system includes).
function(vrx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()
