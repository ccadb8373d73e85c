# kv_stand_in(<target> NAME <file base> SOURCES ... [VARIANT <folder>] [DEFINES ...]):
# one stand-in shared library lib<NAME>.so. Without VARIANT it goes into <build>/lib beside
# libKorvantis.so; a variant goes into <build>/lib/variants/<folder>/ under the same file name,
# so that tests point the library at that folder to load it instead.
function(kv_stand_in target)
  cmake_parse_arguments(ARG "" "NAME;VARIANT" "SOURCES;DEFINES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINES})
  # Unique symbols (emitted for some standard-library statics) would make the library
  # impossible to unload, and the tests check that the last unload frees it.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_libraries(${target} PRIVATE Threads::Threads)
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_NAME})
  if(ARG_VARIANT)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${KV_LIB_DIR}/variants/${ARG_VARIANT})
    # Variants serve the tests only: a build without them skips them.
    if(NOT KV_TESTS)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
endfunction()
