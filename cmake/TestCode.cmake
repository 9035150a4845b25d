# The optimisation of the test and benchmark programs' own code, apart from
# the libraries they test, which keep the build type's level, the same
# warnings and the same sanitizers. The test command's sanitizer builds
# compile the test code at -O0 (half the time of -O1 under the sanitizers)
# and its plain build at -O1 (a sixth less than -O2), so that the plain
# build's optimisation-dependent warnings still see the test code. Empty:
# the build type's level, as a developer's own build has it.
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
