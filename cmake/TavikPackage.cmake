include(${CMAKE_CURRENT_LIST_DIR}/TavikStaticLibs.cmake)

# tavik_package(<name> [DEPS targets...] [TEST_DEPS targets...])
# Builds the folder's *.cpp (less *_test.cpp) into the static library tavik_<name>,
# and its *_test.cpp files into tavik_<name>_test, registered with CTest.
function(tavik_package name)
  cmake_parse_arguments(P "" "PREFIX" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT P_PREFIX)
    set(P_PREFIX tavik)
  endif()
  set(target ${P_PREFIX}_${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    # Every function in a section of its own, so that the program's link can put the code a
    # start runs side by side (cmake/startup-order.ld). Tests need no such layout.
    target_compile_options(${target} PRIVATE -ffunction-sections)
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} ${scope} ${P_DEPS} Threads::Threads)

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target}_test PRIVATE
      TAVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TAVIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # Under a sanitizer the power-loss harnesses run ten times slower and more (ThreadSanitizer
    # took 717 s over the key change's, at a load of 20).
    if(TAVIK_SANITIZE STREQUAL "")
      set(timeout 600)
    else()
      set(timeout 1800)
    endif()
    gtest_discover_tests(${target}_test
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${timeout})
  endif()
  set(TAVIK_LAST_TARGET ${target} PARENT_SCOPE)
endfunction()
