# fp_library(NAME [SOURCES...] [LIBS...]): a static subsystem library whose
# public headers live in the folder's include/ directory (when present) and
# whose sources are every .cpp of the folder.
function(fp_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# fp_test(NAME [SOURCES...] LIBS ... [LABELS...]): one GoogleTest program registered with
# CTest. Without SOURCES every .cpp of the folder is used. The label "long" marks programs
# that take minutes under the sanitizers while the code they reach is already run by other
# programs there (the generator's statistics, whole fpctl sessions on simulated sensors):
# the sanitizer run in CI leaves them out (ctest -LE long); every other run keeps them.
function(fp_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/test_environment.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Tests read FP_SOURCE_DIR, FP_BINARY_DIR and FP_SHARED_DATA from the environment;
  # test_environment.cpp fills in these defaults when they are not set.
  target_compile_definitions(${name} PRIVATE
    FP_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" FP_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
    FP_TEST_SHARED_DATA="${CMAKE_SOURCE_DIR}/../shared/data")
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# fp_benchmark(NAME SOURCES... LIBS ...): one Google Benchmark program in bin/.
function(fp_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()

# fp_fx2_helper_slots(TARGET): generates fx2_helper_slots.inc (the controller
# family's helper firmware as one string literal per HEX record) into the
# target's binary directory and puts that directory on its include path.
function(fp_fx2_helper_slots target)
  set(hex ${CMAKE_SOURCE_DIR}/firmware/fx2_helper/fx2_helper.hex)
  set(inc ${CMAKE_CURRENT_BINARY_DIR}/fx2_helper_slots.inc)
  add_custom_command(OUTPUT ${inc}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${hex} -DOUTPUT=${inc} -P ${CMAKE_SOURCE_DIR}/cmake/HexToSlots.cmake
    DEPENDS ${hex} ${CMAKE_SOURCE_DIR}/cmake/HexToSlots.cmake
    COMMENT "Helper firmware slots for ${target}")
  target_sources(${target} PRIVATE ${inc})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
