# vx_add_gtest(<name> [SERIAL] SOURCES <files...> [LIBS <targets...>]
#              [DEFINITIONS <NAME=value...>] [INCLUDES <folders...>] [DEPENDS <targets...>]
#              [ENV <VAR=value...>])
# A GoogleTest program in tests/, run by CTest one case per process, declared whole in one
# call: LIBS are linked; DEFINITIONS (fixture folders and the like) and INCLUDES apply to its
# sources; DEPENDS are built before it (programs it runs, plug-ins it loads). Each process
# gets its own temporary machine root from the shared test main. SERIAL cases run while no
# other test runs (a case that loads the whole machine by itself).
function(vx_add_gtest name)
  cmake_parse_arguments(A "SERIAL" "" "SOURCES;LIBS;DEFINITIONS;INCLUDES;DEPENDS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE vx_test_main GTest::gtest GTest::gmock ${A_LIBS})
  if(A_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${A_DEFINITIONS})
  endif()
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VX_TEST_DIR})
  # Case names without printed parameter values: a value printed as its bytes or address
  # would change from build to build.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${VX_TEST_DIR}
    PROPERTIES ENVIRONMENT "VX_BIN_DIR=${CMAKE_BINARY_DIR}/bin;${A_ENV}" RUN_SERIAL ${A_SERIAL})
endfunction()

# vx_add_e2e_test(<name> SOURCES <files...> PLUGINS <targets...>)
# An end-to-end test: the real Vellicor with the PLUGINS beside it (SERVICE_PLUGINS for the
# session fixture of Vellicor/sessions/tests), vxsim programs as the scanners.
function(vx_add_e2e_test name)
  cmake_parse_arguments(A "" "" "SOURCES;PLUGINS" ${ARGN})
  set(files)
  foreach(plugin ${A_PLUGINS})
    list(APPEND files "$<TARGET_FILE:${plugin}>")
  endforeach()
  list(JOIN files ":" plugins)
  vx_add_gtest(${name}
    SOURCES ${A_SOURCES}
    LIBS vx_common
    INCLUDES ${PROJECT_SOURCE_DIR}/Vellicor/sessions/tests
    DEFINITIONS SERVICE_PLUGINS="${plugins}"
    DEPENDS Vellicor vxsim ${A_PLUGINS})
endfunction()

# vx_add_plugin(<name> <sources...>): a shared library named <name>.so (no lib prefix) in bin/.
function(vx_add_plugin name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so")
endfunction()

# vx_add_benchmark(<name> [OWN_MAIN] SOURCES <files...> [LIBS <targets...>])
# A Google Benchmark program in bench/, with the shared main unless it has its own.
function(vx_add_benchmark name)
  cmake_parse_arguments(A "OWN_MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(NOT A_OWN_MAIN)
    target_link_libraries(${name} PRIVATE vx_bench_main)
  endif()
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
