# Unity batches: a batch of files is compiled as one unit, which saves
# parsing the same headers and compiling the same inline code once per file.
# - VRX_UNITY, the test and benchmark programs: each file of a batch keeps
#   its names in a namespace of its own (cmake/unity_batch.py says how and
#   which files qualify), so tests may share helper names.
# - VRX_UNITY_LIBRARIES, the libraries: CMake's own batches, which need a
#   library's files not to share an internal name (a static or
#   unnamed-namespace function, constant or type); VRX_UNITY_WHOLE_LIBRARIES
#   puts every file of a library in one batch, so that any such pair fails.
# The plain build stays one unit per file, so a file that leans on what a
# neighbour in its batch included or declared still fails there.
option(VRX_UNITY "Compile test and benchmark programs in unity batches" OFF)
option(VRX_UNITY_LIBRARIES "Compile the libraries in unity batches" OFF)
option(VRX_UNITY_WHOLE_LIBRARIES "Compile each library as one unit" OFF)
# Small batches by default, so that editing one test file recompiles few;
# the test command's cold sanitizer builds ask for large ones.
set(VRX_UNITY_BATCH 8 CACHE STRING "Files per unity batch")
set(VRX_UNITY_BATCH_BYTES 40000 CACHE STRING "Source bytes per test or benchmark batch")

# vrx_unity_library(<target>): the library's batches, as the options say.
function(vrx_unity_library target)
  if(VRX_UNITY_WHOLE_LIBRARIES)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  elseif(VRX_UNITY_LIBRARIES)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VRX_UNITY_BATCH})
  endif()
endfunction()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_vrx_unity_script ${CMAKE_CURRENT_LIST_DIR}/unity_batch.py)

# vrx_unity_sources(<out variable> <name> <sources...>): the sources to
# compile instead of <sources...>; unchanged when VRX_UNITY is off.
function(vrx_unity_sources out name)
  set(_sources ${ARGN})
  if(NOT VRX_UNITY OR NOT _sources)
    set(${out} ${_sources} PARENT_SCOPE)
    return()
  endif()
  list(SORT _sources)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${_vrx_unity_script} plan ${VRX_UNITY_BATCH}
                          ${VRX_UNITY_BATCH_BYTES} ${_sources}
                  OUTPUT_VARIABLE _plan RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "unity_batch.py could not batch the sources of ${name}")
  endif()
  string(REPLACE "\n" ";" _plan "${_plan}")
  set(_result)
  set(_batch)
  set(_index -1)
  foreach(_line IN LISTS _plan)
    if(_line MATCHES "^alone (.*)$")
      list(APPEND _result ${CMAKE_MATCH_1})
    elseif(_line MATCHES "^batch ([0-9]+) (.*)$")
      if(NOT CMAKE_MATCH_1 EQUAL _index AND _batch)
        _vrx_unity_write(_file ${name} ${_index} ${_batch})
        list(APPEND _result ${_file})
        set(_batch)
      endif()
      set(_index ${CMAKE_MATCH_1})
      list(APPEND _batch ${CMAKE_MATCH_2})
    endif()
  endforeach()
  if(_batch)
    _vrx_unity_write(_file ${name} ${_index} ${_batch})
    list(APPEND _result ${_file})
  endif()
  set(${out} ${_result} PARENT_SCOPE)
endfunction()

function(_vrx_unity_write out name index)
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${index}.cpp)
  add_custom_command(OUTPUT ${_file}
                     COMMAND ${Python3_EXECUTABLE} ${_vrx_unity_script} write ${_file} ${ARGN}
                     DEPENDS ${_vrx_unity_script} ${ARGN}
                     COMMENT "Unity batch ${name}_${index}" VERBATIM)
  # The batch's own files are its dependencies, through the compiler's.
  set(${out} ${_file} PARENT_SCOPE)
endfunction()
