# Build conventions shared by every folder of the project.

set(KV_WARNINGS -Wall -Wextra)
if(KV_WERROR)
  list(APPEND KV_WARNINGS -Werror)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${KV_WARNINGS}>" "$<$<COMPILE_LANGUAGE:C>:${KV_WARNINGS}>")

if(KV_SANITIZE)
  add_compile_options(-fsanitize=${KV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KV_SANITIZE})
endif()
if(KV_FUZZ)
  # Every library gets coverage instrumentation; the fuzz targets add the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# kv_hex_key_setting(<setting> <source>): a 16-byte key build setting given as 32 hexadecimal
# digits, checked here and handed to <source> as the string macro <setting>; empty keeps the
# source's built-in default.
function(kv_hex_key_setting setting source)
  if(NOT ${setting})
    return()
  endif()
  set(_value "${${setting}}")
  string(LENGTH "${_value}" _len)
  if(NOT _len EQUAL 32 OR NOT _value MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${setting} must be 32 hexadecimal digits")
  endif()
  set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS "${setting}=\"${_value}\"")
endfunction()

# kv_folder_library(<name> [DEPS ...]): one static library made of every source in the
# calling folder. Sources are globbed so that new files need no edit of a shared list.
function(kv_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT _src)
    set(_src ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kv_add_test(<name> SOURCES ... LIBS ... [LABELS ...]): one GoogleTest program, registered
# with CTest under its own name and the given labels (unit, peer, slow, concurrency).
function(kv_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;GROUPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KV_BINARY_DIR="${PROJECT_BINARY_DIR}" KV_LIB_DIR="${KV_LIB_DIR}")
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_GROUPS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
    return()
  endif()
  # GROUPS suffix=filter ...: one test per group (${name}_suffix, --gtest_filter=filter), so that
  # ctest runs the groups of a long program side by side.
  foreach(_group ${ARG_GROUPS})
    string(REPLACE "=" ";" _parts "${_group}")
    list(GET _parts 0 _suffix)
    list(GET _parts 1 _filter)
    add_test(NAME ${name}_${_suffix} COMMAND ${name} --gtest_filter=${_filter})
    set_tests_properties(${name}_${_suffix} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  endforeach()
endfunction()

# kv_add_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer target, built only with KV_FUZZ.
# scripts/test runs each for a bounded time over tests/fuzz/corpus/<name>.
function(kv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KV_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
endfunction()

# kv_add_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program in <build>/bench.
function(kv_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KV_LIB_DIR="${KV_LIB_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# kv_add_subfolders(): adds every subfolder of the calling folder that has a CMakeLists.txt,
# so a new test, benchmark, tool or stand-in folder needs no edit of its parent.
macro(kv_add_subfolders)
  file(GLOB _kv_subdirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_kv_d ${_kv_subdirs})
    if(IS_DIRECTORY ${_kv_d} AND EXISTS ${_kv_d}/CMakeLists.txt)
      add_subdirectory(${_kv_d})
    endif()
  endforeach()
endmacro()
