# The optimisation of the test and benchmark programs' own code, apart from
# the libraries they test, which keep the build type's level, the same
# warnings and the same sanitizers. The test command's sanitizer builds
# compile the test code at -O0 (half the time of -O1 under the sanitizers)
# and its plain build at -Og (the whole plain build an eighth less than with
# -O1, itself a sixth less than -O2), still an optimising level, so that the
# plain build's optimisation-dependent warnings (-Wmaybe-uninitialized) see
# the test code. Empty: the build type's level, as a developer's own build has it.
set(VRX_TEST_CODE_OPTIMIZE "" CACHE STRING "Optimisation flag for test and benchmark code (e.g. -O1); empty keeps the build type's")
if(VRX_TEST_CODE_OPTIMIZE AND NOT VRX_TEST_CODE_OPTIMIZE MATCHES "^-O[0-3sg]$")
  message(FATAL_ERROR "VRX_TEST_CODE_OPTIMIZE must be one of -O0 -O1 -O2 -O3 -Os -Og")
endif()

# The debug information of the same code. The test command's plain build
# compiles it without any (-g0, a sixth less time): its crash reports name
# functions from the symbol table, and the sanitizer builds, whose reports
# give file and line, keep their line tables.
set(VRX_TEST_CODE_DEBUG "" CACHE STRING "Debug information flag for test and benchmark code (e.g. -g0); empty keeps the build type's")
if(VRX_TEST_CODE_DEBUG AND NOT VRX_TEST_CODE_DEBUG MATCHES "^-g[0-3]?$")
  message(FATAL_ERROR "VRX_TEST_CODE_DEBUG must be one of -g -g0 -g1 -g2 -g3")
endif()

# vrx_test_code(<target>): the target is test or benchmark code.
function(vrx_test_code target)
  # Later on the command line than the build type's flags, so they win.
  if(VRX_TEST_CODE_OPTIMIZE)
    target_compile_options(${target} PRIVATE ${VRX_TEST_CODE_OPTIMIZE})
  endif()
  if(VRX_TEST_CODE_DEBUG)
    target_compile_options(${target} PRIVATE ${VRX_TEST_CODE_DEBUG})
  endif()
endfunction()
