include_guard(GLOBAL)
# The service's default logging configuration, beside the program.
configure_file(${CMAKE_CURRENT_LIST_DIR}/vxlog_config.xml
               ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/vxlog_config.xml COPYONLY)

# The logging set-up reads its configuration with pugixml.
target_link_libraries(vellicor_core PUBLIC pugixml::pugixml)
