# The host's tests read their fixtures from the source tree; the end-to-end ones run
# the built program, so they depend on it.
file(GLOB host_test_sources CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/host_*_test.cpp
     ${CMAKE_CURRENT_LIST_DIR}/logging_*_test.cpp
     ${CMAKE_CURRENT_LIST_DIR}/config_*_test.cpp)
foreach(src ${host_test_sources})
  get_filename_component(name ${src} NAME_WE)
  target_compile_definitions(vellicor_${name} PRIVATE
    HOST_FIXTURE_DIR="${CMAKE_CURRENT_LIST_DIR}/fixtures/host")
  if(name MATCHES "^host_")
    add_dependencies(vellicor_${name} Vellicor)
  endif()
endforeach()
