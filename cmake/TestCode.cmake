# The optimisation of the test and benchmark programs' own code, apart from
# the libraries they test. The test command's sanitizer builds compile the
# test code at -O1, which takes about a third less time than -O2 under the
# sanitizers, while the libraries keep the build type's level, the same
# warnings and the same sanitizers; the plain build compiles everything, test
# code included, at the build type's level. Empty: the build type's level.
set(VRX_TEST_CODE_OPTIMIZE "" CACHE STRING "Optimisation flag for test and benchmark code (e.g. -O1); empty keeps the build type's")
if(VRX_TEST_CODE_OPTIMIZE AND NOT VRX_TEST_CODE_OPTIMIZE MATCHES "^-O[0-3sg]$")
  message(FATAL_ERROR "VRX_TEST_CODE_OPTIMIZE must be one of -O0 -O1 -O2 -O3 -Os -Og")
endif()

# vrx_test_code(<target>): the target is test or benchmark code.
function(vrx_test_code target)
  if(VRX_TEST_CODE_OPTIMIZE)
    # Later on the command line than the build type's flags, so it wins.
    target_compile_options(${target} PRIVATE ${VRX_TEST_CODE_OPTIMIZE})
  endif()
endfunction()
