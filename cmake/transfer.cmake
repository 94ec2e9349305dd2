# Build-time settings of the server transfers.

# Parent domain of the service's hosts, with its leading dot. The transfer
# host allow-list accepts every host below it.
set(SERVICE_DOMAIN_SUFFIX ".korvash.com" CACHE STRING "Parent domain of the service hosts, with a leading dot")
if(NOT SERVICE_DOMAIN_SUFFIX MATCHES "^\\.[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "SERVICE_DOMAIN_SUFFIX must begin with a dot: '${SERVICE_DOMAIN_SUFFIX}'")
endif()
target_compile_definitions(tez_core PRIVATE SERVICE_DOMAIN_SUFFIX="${SERVICE_DOMAIN_SUFFIX}")

# The public roots the HTTP client trusts are compiled into the binary; the
# system store is never consulted at run time.
set(TEZ_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "PEM bundle of public roots embedded at build time")
# Test builds only: one more root (PEM) appended to the embedded set, and its
# key, with which the tests issue a server certificate that must be accepted.
# Leave both empty for a shipped build.
set(TEZ_TEST_EXTRA_ROOT "" CACHE FILEPATH "Test builds only: an extra PEM root to trust")
set(TEZ_TEST_EXTRA_ROOT_KEY "" CACHE FILEPATH "Test builds only: the key of TEZ_TEST_EXTRA_ROOT")
if(NOT EXISTS "${TEZ_CA_BUNDLE}")
  message(FATAL_ERROR "TEZ_CA_BUNDLE not found: ${TEZ_CA_BUNDLE}")
endif()
set(_tez_ca_inputs "${TEZ_CA_BUNDLE}")
if(TEZ_TEST_EXTRA_ROOT)
  message(WARNING "TEZ_TEST_EXTRA_ROOT is set: this build trusts ${TEZ_TEST_EXTRA_ROOT} and must not be shipped")
  list(APPEND _tez_ca_inputs "${TEZ_TEST_EXTRA_ROOT}")
endif()
set(_tez_ca_pem "${CMAKE_BINARY_DIR}/generated/ca_roots.pem")
add_custom_command(
  OUTPUT "${_tez_ca_pem}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
  COMMAND ${CMAKE_COMMAND} "-DOUT=${_tez_ca_pem}" "-DFIRST=${TEZ_CA_BUNDLE}" "-DSECOND=${TEZ_TEST_EXTRA_ROOT}" -P "${CMAKE_SOURCE_DIR}/cmake/concat_files.cmake"
  DEPENDS ${_tez_ca_inputs} "${CMAKE_SOURCE_DIR}/cmake/concat_files.cmake"
  COMMENT "Embedding the trusted root certificates"
  VERBATIM)
add_custom_target(tez_ca_roots DEPENDS "${_tez_ca_pem}")
set(TEZ_CA_PEM_PATH "${_tez_ca_pem}")
configure_file("${CMAKE_SOURCE_DIR}/src/net/ca_roots.S.in" "${CMAKE_BINARY_DIR}/generated/ca_roots.S" @ONLY)
set_source_files_properties("${CMAKE_BINARY_DIR}/generated/ca_roots.S" PROPERTIES OBJECT_DEPENDS "${_tez_ca_pem}")
target_sources(tez_core PRIVATE "${CMAKE_BINARY_DIR}/generated/ca_roots.S")
add_dependencies(tez_core tez_ca_roots)
