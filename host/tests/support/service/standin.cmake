# The local service stand-in: an in-process library for the GoogleTest suites of the service
# subsystem and the standalone program `service_standin`, plus the test CA they serve with.

pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(_ca_dir "${QUORVANE_SERVICE_CA_DIR}")
add_custom_command(
  OUTPUT "${_ca_dir}/ca.pem" "${_ca_dir}/server.pem" "${_ca_dir}/server.key"
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/make_test_ca.sh" "${_ca_dir}"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/make_test_ca.sh"
  COMMENT "Making the test CA for the service stand-in")
add_custom_target(quorvane_service_ca ALL DEPENDS "${_ca_dir}/ca.pem")

add_library(quorvane_service_standin STATIC
  "${CMAKE_CURRENT_LIST_DIR}/service_standin.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/service_state.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/service_routes.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/account_routes.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/client_routes.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/device_routes.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/referral_routes.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/control_routes.cpp")
target_include_directories(quorvane_service_standin PUBLIC "${CMAKE_CURRENT_LIST_DIR}/../..")
target_link_libraries(quorvane_service_standin PUBLIC quorvane_lib PkgConfig::HTTPLIB)
target_compile_definitions(quorvane_service_standin PRIVATE
  QUORVANE_SERVICE_CA_DIR="${_ca_dir}"
  QUORVANE_LIST_SEED_FILE="${CMAKE_CURRENT_LIST_DIR}/../../fixtures/service/list_signing_seed.hex")
add_dependencies(quorvane_service_standin quorvane_service_ca)

if(TARGET standin_service_standin)
  target_link_libraries(standin_service_standin PRIVATE quorvane_service_standin)
  target_compile_definitions(standin_service_standin PRIVATE
    QUORVANE_STANDIN_SERVICE_PORT=${QUORVANE_STANDIN_SERVICE_PORT})
endif()

# The service suites: service_*, endpoint_*, release_*.
foreach(src IN LISTS TEST_SOURCES)
  get_filename_component(name "${src}" NAME_WE)
  if(name MATCHES "^(service|endpoint|release)_")
    target_link_libraries(${name} PRIVATE quorvane_service_standin)
  endif()
endforeach()
