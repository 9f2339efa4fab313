# Warnings and floating-point settings shared by every target of the project.
add_library(zelk_options INTERFACE)
target_compile_options(zelk_options INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -ffp-contract=off -fno-fast-math>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # The simulation's numbers must not depend on the machine: no -march=native, no fma contraction.
  target_compile_options(zelk_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fno-strict-aliasing>)
endif()

# Nothing of the libraries is exported from the module's shared object (its entry is marked
# itself); static linking into the tests is unaffected.
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# Exception texts name the throwing file relative to the source root. ccache with a base_dir
# hands the compiler the source paths relative to the build folder instead: those too.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
file(RELATIVE_PATH _zelk_source_from_build ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/$" "" _zelk_source_from_build "${_zelk_source_from_build}")
if(_zelk_source_from_build)
  add_compile_options(-fmacro-prefix-map=${_zelk_source_from_build}/=)
endif()

if(ZELK_SANITIZE)
  string(REPLACE ";" "," _zelk_san "${ZELK_SANITIZE}")
  add_compile_options(-fsanitize=${_zelk_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_zelk_san})
endif()

# libFuzzer steers by the coverage of the code under test, which lives in the libraries.
if(ZELK_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link>)
endif()

find_program(ZELK_CCACHE ccache)
if(ZELK_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${ZELK_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ZELK_CCACHE})
endif()
