include(GoogleTest)

# nk_add_test(NAME <name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable whose tests ctest lists one by one.
function(nk_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main ${T_LIBS})
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()
