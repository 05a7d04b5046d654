# Test plug-ins of the loader tests, in a folder of their own so that no service
# program ever meets them. Each is built from one source with a choice of exports.
set(HUB_TEST_PLUGIN_DIR ${CMAKE_BINARY_DIR}/test_plugins/hub)

function(hub_test_plugin name)
  cmake_parse_arguments(A "" "" "DEFINITIONS" ${ARGN})
  vx_add_plugin(${name} ${CMAKE_CURRENT_SOURCE_DIR}/tests/plugins/hub_test_plugin.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/plugins)
  target_link_libraries(${name} PRIVATE vx_common)
  target_compile_definitions(${name} PRIVATE ${A_DEFINITIONS})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${HUB_TEST_PLUGIN_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Found in name order: a, b, c, d, e, f.
hub_test_plugin(hub_a_first DEFINITIONS HUB_PLUGIN_NAME="USBIBMHID")
hub_test_plugin(hub_b_second DEFINITIONS HUB_PLUGIN_NAME="MERAK")
hub_test_plugin(hub_c_nameless DEFINITIONS HUB_PLUGIN_NAME="SSI" HUB_PLUGIN_NO_NAME)
hub_test_plugin(hub_d_noinit DEFINITIONS HUB_PLUGIN_NAME="USBHIDKB" HUB_PLUGIN_NO_INIT)
hub_test_plugin(hub_e_unknown DEFINITIONS HUB_PLUGIN_NAME="NOSUCHHOST")
hub_test_plugin(hub_f_plain DEFINITIONS HUB_PLUGIN_NAME="USBIBMTT" HUB_PLUGIN_NO_OPTIONAL)
set(hub_test_plugins hub_a_first hub_b_second hub_c_nameless hub_d_noinit hub_e_unknown hub_f_plain)

foreach(test_target vellicor_loader_plugins_test vellicor_hub_watch_test)
  if(TARGET ${test_target})
    target_compile_definitions(${test_target} PRIVATE HUB_TEST_PLUGIN_DIR="${HUB_TEST_PLUGIN_DIR}")
    target_include_directories(${test_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/plugins)
    add_dependencies(${test_target} ${hub_test_plugins})
  endif()
endforeach()

# Tests that put devices on the device bus.
foreach(test_target vellicor_hub_classify_test vellicor_hub_window_test)
  if(TARGET ${test_target})
    target_link_libraries(${test_target} PRIVATE vx_devicebus)
  endif()
endforeach()
