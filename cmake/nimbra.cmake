# nimbra_module(NAME <lib> [DEPS ...] [TEST_DEPS ...] [TEST_ENV k=v ...]):
# one static library per module from src/**/*.cc, and, when the module has
# tests (src/**/*_test.cc, beside the code they test), one GoogleTest
# executable <lib>_test whose tests are all registered with ctest.
# Headers sit beside sources; includes are rooted at the repository, e.g.
# #include "common/src/numa/numa.h".
function(nimbra_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS;TEST_ENV" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  set(tests ${srcs})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  add_library(${M_NAME} STATIC ${srcs})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  if(tests)
    nimbra_add_test(NAME ${M_NAME}_test SRCS ${tests} DEPS ${M_NAME} ${M_TEST_DEPS} ENV ${M_TEST_ENV})
  endif()
endfunction()

# nimbra_add_test(NAME <exe> SRCS ... DEPS ... [ENV k=v ...]): one GoogleTest
# executable; every test in it becomes a ctest test, with the sanitizer
# settings of the build (NIMBRA_SANITIZER_ENV_MODIFICATION).
function(nimbra_add_test)
  cmake_parse_arguments(T "" "NAME" "SRCS;DEPS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SRCS})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${T_ENV}")
  nimbra_discovered_tests_env(${T_NAME} sanitizer "${NIMBRA_SANITIZER_ENV_MODIFICATION}")
endfunction()

# nimbra_discovered_tests_env(<gtest executable> <tag> <modification list>):
# sets ENVIRONMENT_MODIFICATION of every test that gtest_discover_tests finds
# in the executable, through a ctest include file (<exe>_<tag>.cmake) that
# runs after the discovered tests are defined; the last such file wins. (The
# PROPERTIES of gtest_discover_tests in CMake 3.25 keep only the first entry
# of a list.) Does nothing for an empty list.
function(nimbra_discovered_tests_env target tag modification)
  if(NOT modification)
    return()
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_${tag}.cmake)
  file(GENERATE OUTPUT ${script} CONTENT
"foreach(test IN LISTS ${target}_TESTS)
  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT_MODIFICATION \"${modification}\")
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
