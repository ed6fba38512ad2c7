# Shared helpers for tests and benchmarks.
find_package(GTest REQUIRED)
include(GoogleTest)

# kiv_add_gtest(<name> LABEL <area> SOURCES ... [LIBS ...] [ENV ...])
# One GoogleTest program; every case is registered with CTest under its area label.
function(kiv_add_gtest name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "kiv_add_gtest(${name}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  # No test reaches the real update origin: a closed local port unless the
  # test names its own.
  if(NOT T_ENV MATCHES "KIV_UPDATE_ORIGIN=")
    list(APPEND T_ENV "KIV_UPDATE_ORIGIN=https://127.0.0.1:9")
  endif()
  # The discovery script cannot carry a list-valued property, so the
  # environment is set by a file that CTest reads after the discovered tests.
  if(T_ENV)
    set(env_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake")
    file(WRITE "${env_file}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${T_ENV}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_file}")
  endif()
endfunction()

# kiv_add_bench(<area> <what> SOURCES ... [LIBS ...]) -> bench_<area>_<what> in build/bin.
function(kiv_add_bench area what)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  set(name bench_${area}_${what})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
endfunction()
