# Warnings for our own targets only (third-party headers are system includes).
# VRX_WERROR turns them into errors (the test command and CI set it).
# VRX_THREAD_SAFETY has clang check the lock annotations (core/ThreadSafety.h).
option(VRX_WERROR "Treat warnings in our own targets as errors" OFF)
option(VRX_THREAD_SAFETY "Check lock annotations with clang's -Wthread-safety" OFF)

function(vrx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(VRX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(VRX_THREAD_SAFETY AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
    # A member that hides a base's member of the same name splits one state in two.
    target_compile_options(${target} PRIVATE -Wshadow-field)
  endif()
endfunction()
