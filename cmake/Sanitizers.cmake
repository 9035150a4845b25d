if(VRX_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(VRX_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VRX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VRX_SANITIZE must be empty, address or thread")
endif()
if(_san)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
# The AddressSanitizer programs are linked at fixed addresses: a test
# program's instrumented globals need about three million relocations, which
# a position-independent program applies again at every start, and the test
# command starts one program per test (a third of each start's time).
if(VRX_SANITIZE STREQUAL "address")
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

if(VRX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VRX_FUZZ needs clang")
  endif()
  # Library code gets coverage instrumentation; the fuzzer main is linked per target.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# A lock-held method's AssertHeld stops the program when its caller does not
# hold the lock; off, it only tells the lock analysis. The test command turns
# it on in its AddressSanitizer build. The check lives in core's Locks.cpp,
# so the definition goes to core and to core's tests (which then run the
# death test) and to nothing else, whose objects stay those of the other
# builds' settings in the compiler cache.
option(VRX_LOCK_ASSERTIONS "Check AssertHeld at run time" OFF)
function(vrx_lock_assertions_define)
  foreach(_target vrx_core test_core)
    if(TARGET ${_target})
      target_compile_definitions(${_target} PRIVATE VRX_LOCK_ASSERTIONS)
    endif()
  endforeach()
endfunction()
if(VRX_LOCK_ASSERTIONS)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vrx_lock_assertions_define)
endif()
