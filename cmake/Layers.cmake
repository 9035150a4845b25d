# The optimisation of the libraries' own code. The test command's sanitizer
# builds compile them at -Og, where optimisation and code generation of the
# instrumented code are most of the compile time (a sanitizer build took an
# eighth less than at -O1 and its tests ran as fast); the plain build keeps
# the build type's level, so that its
# optimisation-dependent warnings see every library as a developer's build
# has it. Empty: the build type's level.
set(VRX_LIBRARY_OPTIMIZE "" CACHE STRING "Optimisation flag for the libraries (e.g. -O1); empty keeps the build type's")
if(VRX_LIBRARY_OPTIMIZE AND NOT VRX_LIBRARY_OPTIMIZE MATCHES "^-O[0-3sg]$")
  message(FATAL_ERROR "VRX_LIBRARY_OPTIMIZE must be one of -O0 -O1 -O2 -O3 -Os -Og")
endif()

# vrx_add_layer_library(<target> [USES <libraries...>] [LINKS <outside libraries...>])
#
# Declares the static library built from the *.cpp files of the calling
# folder, with the libraries of this tree it may use (USES, each declared
# before it, so the graph cannot have a cycle) and the outside libraries it
# links (LINKS). It links exactly those. scripts/check_layers.py reads these
# calls to fail on an #include that crosses an edge not declared here.
function(vrx_add_layer_library target)
  cmake_parse_arguments(PARSE_ARGV 1 _layer "" "" "USES;LINKS")
  if(_layer_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vrx_add_layer_library(${target}): unknown arguments ${_layer_UNPARSED_ARGUMENTS}")
  endif()
  foreach(_used IN LISTS _layer_USES)
    get_property(_known GLOBAL PROPERTY VRX_LAYER_LIBRARIES)
    if(NOT _used IN_LIST _known)
      message(FATAL_ERROR "vrx_add_layer_library(${target}): ${_used} is not a library declared before it")
    endif()
  endforeach()

  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _sources)
    # A layer of headers only (or one not yet grown past them).
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${_layer_USES} ${_layer_LINKS})
    set_property(GLOBAL APPEND PROPERTY VRX_LAYER_LIBRARIES ${target})
    return()
  endif()
  add_library(${target} STATIC ${_sources})
  vrx_unity_library(${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${_layer_USES} ${_layer_LINKS})
  vrx_warnings(${target})
  if(VRX_LIBRARY_OPTIMIZE)
    # Later on the command line than the build type's flags, so it wins.
    target_compile_options(${target} PRIVATE ${VRX_LIBRARY_OPTIMIZE})
  endif()
  set_property(GLOBAL APPEND PROPERTY VRX_LAYER_LIBRARIES ${target})
endfunction()
