# Build-time settings of the self-update: the minisign public key that update packages must be
# signed with, and the compiled-in update endpoint (on the service's web host).
# Test and demo builds make their own key pair in the build folder (its secret half never leaves
# it; the tests sign packages with it); release builds must be given the project's key.

set(QUORVANE_UPDATER_PUBKEY "" CACHE STRING
    "Updater public key: base64 of the two-line minisign public-key file (required for release builds)")
set(QUORVANE_UPDATER_KEY_DIR "${CMAKE_BINARY_DIR}/updater-key")

if(QUORVANE_UPDATER_PUBKEY STREQUAL "")
  if(QUORVANE_RELEASE)
    message(FATAL_ERROR "QUORVANE_UPDATER_PUBKEY must be set for a release build")
  endif()
  find_program(MINISIGN minisign REQUIRED)
  find_program(OPENSSL openssl REQUIRED)
  if(NOT EXISTS "${QUORVANE_UPDATER_KEY_DIR}/updater.pub")
    file(MAKE_DIRECTORY "${QUORVANE_UPDATER_KEY_DIR}")
    execute_process(
      COMMAND "${MINISIGN}" -G -W -p "${QUORVANE_UPDATER_KEY_DIR}/updater.pub" -s "${QUORVANE_UPDATER_KEY_DIR}/updater.sec"
      OUTPUT_QUIET RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "could not make the test updater key pair")
    endif()
  endif()
  execute_process(COMMAND "${OPENSSL}" base64 -A -in "${QUORVANE_UPDATER_KEY_DIR}/updater.pub"
                  OUTPUT_VARIABLE _pubkey OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "could not read the test updater key")
  endif()
  set(QUORVANE_UPDATER_PUBKEY_VALUE "${_pubkey}")
else()
  set(QUORVANE_UPDATER_PUBKEY_VALUE "${QUORVANE_UPDATER_PUBKEY}")
endif()

set(QUORVANE_UPDATER_GENERATED_DIR "${CMAKE_CURRENT_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/../src/shell/updater/updater_settings.h.in"
               "${QUORVANE_UPDATER_GENERATED_DIR}/shell/updater/updater_settings.h" @ONLY)
