# morvane_module(<folder-name> DEPS <targets...> [TEST_DEPS <targets...>])
#
# One library per folder: include/ is public, src/*.cpp (recursively) are its
# sources, tests/**/*.cpp form one GoogleTest program whose cases ctest lists
# one by one. Every module keeps one topic layout: src/<topic>/x.cpp, its
# header include/morvane/<module>/<topic>/x.h and its tests
# tests/<topic>/x_test.cpp; fixtures shared by one topic live in that topic's
# folder, those shared across topics in tests/support/, data in tests/testdata/.
# Header-only helpers that the tests of several modules need live in
# base/tests/support/, which every test program has on its include path.
# Targets are named morvane_<folder> with '-' as '_'.
function(morvane_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "-" "_" target "morvane_${name}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include" PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(test_sources AND BUILD_TESTING)
    set(test_target ${target}_tests)
    add_executable(${test_target} ${test_sources})
    set_target_properties(${test_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
    target_include_directories(${test_target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/tests"
                               "${CMAKE_SOURCE_DIR}/base/tests/support")
    target_link_libraries(${test_target} PRIVATE ${target} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${test_target} PRIVATE
      MORVANE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/testdata"
      MORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      MORVANE_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
      MORVANE_MODELS_BUILD_DIR="${MORVANE_OUTPUT_ROOT}/models")
    include(GoogleTest)
    gtest_discover_tests(${test_target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
  set(MORVANE_MODULE_TARGET ${target} PARENT_SCOPE)
endfunction()
