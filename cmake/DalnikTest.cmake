# dalnik_unit_test(NAME name SOURCES ... LIBS ... [LABEL unit|service]): one GoogleTest program,
# its cases registered with CTest under the label of its tier.
function(dalnik_unit_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  # Cross-built tests list their cases when CTest runs, inside the Wine prefix the test script
  # prepares, not at build time in whatever prefix the builder's HOME holds.
  set(mode POST_BUILD)
  if(CMAKE_CROSSCOMPILING)
    set(mode PRE_TEST)
  endif()
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${mode})
endfunction()

# dalnik_windows_peer(NAME name SOURCES ... LIBS ... [WINDOWED]): a second Windows program that
# the tests start, with a wide wmain and the tests' support headers; WINDOWED ones have no console.
function(dalnik_windows_peer)
  cmake_parse_arguments(P "WINDOWED" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_LIBS})
  target_include_directories(${P_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_options(${P_NAME} PRIVATE -municode $<$<BOOL:${P_WINDOWED}>:-mwindows>)
endfunction()
