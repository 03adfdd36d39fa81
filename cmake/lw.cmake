# Helpers shared by every folder.
#
# lw_add_library(NAME [DEPS ...] [DIR dir])
#   One static library from every *.cc of the folder (not *_test.cc, *_bench.cc, *_fuzz.cc),
#   plus one test executable per *_test.cc, linked with the library and GoogleTest.
#   With no sources yet, the library is an INTERFACE target so dependants still link.
function(lw_add_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB all_sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cc)
  set(sources)
  set(tests)
  foreach(f ${all_sources})
    if(f MATCHES "_test\\.cc$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_(bench|fuzz)\\.cc$")
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    lw_add_test(${name}_${base} SOURCES ${t} DEPS ${name} ${ARG_TEST_DEPS})
  endforeach()
endfunction()

# lw_add_test(NAME SOURCES ... DEPS ...): every test is declared through this one function.
function(lw_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES ENVIRONMENT "LW_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
