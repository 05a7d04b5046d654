# Tests of the XML and firmware-archive code: libxml2 for the tests that parse
# documents back, and the fixtures' folder.
foreach(test vellicor_xml_documents_test vellicor_xml_replies_test)
  if(TARGET ${test})
    target_link_libraries(${test} PRIVATE LibXml2::LibXml2)
  endif()
endforeach()
foreach(test vellicor_xml_config_test vellicor_xml_request_test vellicor_archive_test)
  if(TARGET ${test})
    target_compile_definitions(${test} PRIVATE
      VX_XML_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/xml")
  endif()
endforeach()
