# How every extension module here is built and tested: for Debian's
# /usr/bin/python3 (pass -DPython3_EXECUTABLE=/usr/bin/python3; the python3
# first on PATH may be another interpreter), on the system allocator (a
# second allocator inside a module loaded beside other extensions would
# free memory the other one handed out), with the shared binding sources
# compiled in and only the entry point exported.
include_guard(DIRECTORY)

if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter the modules are built for")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)

set(MORVALEN_PYTHON_COMMON_DIR ${CMAKE_CURRENT_LIST_DIR})

# The environment under which the interpreter loads the modules in
# `module_dirs`: the sanitizer runtimes come first when the build uses
# them (the interpreter is not built with them), and leak checks stay off
# (the interpreter's own allocations are never freed at exit).
function(morvalen_python_test_env out_var)
  list(JOIN ARGN ":" _path)
  set(_env "PYTHONPATH=${_path}" "PYTHONDONTWRITEBYTECODE=1" "MORVALEN_TEST_FAST_STORAGE=1")
  if(MORVALEN_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                    OUTPUT_VARIABLE _ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND _env "LD_PRELOAD=${_asan}:${_ubsan}" "ASAN_OPTIONS=detect_leaks=0")
  endif()
  set(${out_var} "${_env}" PARENT_SCOPE)
endfunction()

# morvalen_python_module(TARGET t OUTPUT_NAME _name SOURCES ... LINK ...)
function(morvalen_python_module)
  cmake_parse_arguments(M "" "TARGET;OUTPUT_NAME" "SOURCES;LINK" ${ARGN})
  Python3_add_library(${M_TARGET} MODULE ${M_SOURCES} ${MORVALEN_PYTHON_COMMON_DIR}/binding.cpp)
  set_target_properties(${M_TARGET} PROPERTIES
    OUTPUT_NAME ${M_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${M_TARGET} PRIVATE ${MORVALEN_PYTHON_COMMON_DIR})
  target_link_libraries(${M_TARGET} PRIVATE ${M_LINK})
  # The components' static libraries keep their symbols to themselves, so
  # another module built from the same sources never binds to this one's
  # copies.
  target_link_options(${M_TARGET} PRIVATE -Wl,--exclude-libs,ALL)
  target_compile_definitions(${M_TARGET} PRIVATE MORVALEN_VERSION="${PROJECT_VERSION}")
  # Python's own headers cast function pointers and use C-style field layouts.
  target_compile_options(${M_TARGET} PRIVATE -Wno-missing-field-initializers -Wno-cast-function-type)
endfunction()
