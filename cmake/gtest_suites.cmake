# Run by CTest before it runs the tests: registers one test per GoogleTest
# suite of an executable, run as `exe --gtest_filter=Suite.*`. One process
# per suite rather than per case, because the sanitizers' start-up is most
# of a short case's time and there are thousands of cases. The test name
# carries the executable's short name, since suites of one name live in
# several executables.
#
# The suite list is read from the executable when it is newer than the
# list kept beside it, so a rebuilt executable is listed again.
function(morvalen_add_gtest_suites exe dir short)
  set(list_file "${dir}/${short}_gtest_list.txt")
  if(NOT EXISTS "${exe}")
    add_test("${short}_NOT_BUILT" "${exe}")
    return()
  endif()
  if(NOT EXISTS "${list_file}" OR "${exe}" IS_NEWER_THAN "${list_file}")
    execute_process(
      COMMAND "${exe}" --gtest_list_tests
      WORKING_DIRECTORY "${dir}"
      OUTPUT_VARIABLE listing
      ERROR_VARIABLE listing_errors
      RESULT_VARIABLE status
      TIMEOUT 60)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${exe} --gtest_list_tests failed (${status}):\n${listing}${listing_errors}")
    endif()
    file(WRITE "${list_file}" "${listing}")
  else()
    file(READ "${list_file}" listing)
  endif()
  # Parameter comments may hold semicolons, which would split a line.
  string(REPLACE ";" "," lines "${listing}")
  string(REPLACE "\n" ";" lines "${lines}")
  foreach(line IN LISTS lines)
    # Suite lines start in the first column and end in a dot, with a
    # parameter comment after it for typed suites; cases are indented.
    if(line MATCHES "^([^ #]+)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      add_test("${short}.${suite}" "${exe}" "--gtest_filter=${suite}.*")
      set_tests_properties("${short}.${suite}" PROPERTIES WORKING_DIRECTORY "${dir}")
    endif()
  endforeach()
endfunction()
