# orbitane_subsystem(NAME DEPS ...): static library orbitane_NAME from src/NAME/**/*.cpp.
# Sources under linux/ are the real platform services; sim/ ones are built too (tests and headless use them).
function(orbitane_subsystem name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(srcs)
    add_library(orbitane_${name} STATIC ${srcs})
    target_include_directories(orbitane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(orbitane_${name} PUBLIC ${A_DEPS})
  else()
    add_library(orbitane_${name} INTERFACE)
    target_include_directories(orbitane_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(orbitane_${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# orbitane_tests(NAME): one GoogleTest program per subsystem from tests/NAME/*.cpp, labelled NAME.
# ORBITANE_TEST_ENV_NAME, when set, is the environment of that program's tests.
function(orbitane_tests name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE orbitane_${name} orbitane_testsupport GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    ORBITANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ORBITANE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ORBITANE_EXE="$<TARGET_FILE:orbitane>")
  add_dependencies(test_${name} orbitane)
  set(props LABELS ${name})
  if(DEFINED ORBITANE_TEST_ENV_${name})
    list(APPEND props ENVIRONMENT "${ORBITANE_TEST_ENV_${name}}")
  endif()
  gtest_discover_tests(test_${name}
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  # Under the sanitizers each program also runs whole, in one process, so that what one case
  # leaves behind for the next (a thread, a freed object still in use) is seen too.
  # ORBITANE_WHOLE_EXCLUDE_<name> names the cases (a gtest filter) that only run in a process of
  # their own: those of libraries that keep one session bus for the life of the process.
  if(ORBITANE_SANITIZE)
    set(whole_args)
    if(DEFINED ORBITANE_WHOLE_EXCLUDE_${name})
      set(whole_args "--gtest_filter=-${ORBITANE_WHOLE_EXCLUDE_${name}}")
    endif()
    add_test(NAME test_${name}.whole COMMAND test_${name} ${whole_args} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(test_${name}.whole PROPERTIES ${props} TIMEOUT 900)
  endif()
endfunction()
