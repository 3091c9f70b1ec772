# Each component library and test executable compiles as a unity build:
# batches of its sources in one translation unit, so that the heavy shared
# headers and the inline code they carry are parsed and generated once a
# batch rather than once a file. cmake/unity_groups.py picks the batches so
# that no two files whose file-local names clash share one; a source it
# leaves out compiles on its own. Every source is a configure dependency, so
# an edit that adds a clashing name regroups before the next build.
option(MORVALEN_UNITY_BUILD "Compile each component's sources in batches" ON)
set(MORVALEN_UNITY_BATCH_SIZE 8 CACHE STRING "Sources in one unity batch")
if(MORVALEN_UNITY_BUILD)
  if(Python3_EXECUTABLE)
    set(MORVALEN_UNITY_PYTHON ${Python3_EXECUTABLE})
  else()
    find_program(MORVALEN_UNITY_PYTHON NAMES python3 REQUIRED)
  endif()
endif()

function(morvalen_unity target)
  if(NOT MORVALEN_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  execute_process(
    COMMAND ${MORVALEN_UNITY_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/unity_groups.py
            ${MORVALEN_UNITY_BATCH_SIZE} ${sources}
    OUTPUT_VARIABLE batches
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake/unity_groups.py failed for ${target}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${sources} ${CMAKE_SOURCE_DIR}/cmake/unity_groups.py)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  string(REPLACE "\n" ";" lines "${batches}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([0-9]+) (.+)$")
      set_source_files_properties(${CMAKE_MATCH_2} PROPERTIES UNITY_GROUP ${target}_${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

# morvalen_component(NAME <target> SOURCES ... DEPS ...)
# One static library per component, public headers under include/.
function(morvalen_component)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  morvalen_unity(${ARG_NAME})
endfunction()

# morvalen_tests(NAME <exe> SOURCES ... DEPS ...)
# One GoogleTest executable per component; each test suite becomes a CTest test.
function(morvalen_tests)
  if(NOT MORVALEN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  # Tests may reach the component's private headers, named from src/.
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_definitions(${ARG_NAME} PRIVATE
    MORVALEN_TESTDATA_DIR="${MORVALEN_TESTDATA_DIR}")
  # The test cases' own code is mostly assertions, which cost the compiler
  # far more to optimise than they gain at run time: the libraries under
  # test keep the build's optimisation, the cases compile without it.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${ARG_NAME} PRIVATE -O0)
  endif()
  # For the same reason the cases' own code carries AddressSanitizer but not
  # UndefinedBehaviorSanitizer's checks, which double their compile time; the
  # libraries under test keep both.
  if(MORVALEN_SANITIZE)
    target_compile_options(${ARG_NAME} PRIVATE -fno-sanitize=undefined)
  endif()
  morvalen_unity(${ARG_NAME})
  # Each suite becomes a CTest test, listed when CTest starts.
  string(REGEX REPLACE "^(morvalen_)?(.*)_tests$" "\\2" short ${ARG_NAME})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_suites.cmake")
  file(GENERATE OUTPUT ${include_file} CONTENT
    "include(\"${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake\")\nmorvalen_add_gtest_suites(\"$<TARGET_FILE:${ARG_NAME}>\" \"${CMAKE_CURRENT_BINARY_DIR}\" \"${short}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
