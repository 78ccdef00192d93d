# Build-time settings of the service subsystem. Default builds are test and demo builds that
# talk to the local service stand-in; -DQUORVANE_RELEASE=ON uses the production values.
# Each setting left empty takes the value of the build kind.

set(QUORVANE_SERVICE_WEB_HOST "" CACHE STRING "Service web host (and port) of the default endpoints")
set(QUORVANE_DOMESTIC_PROBE_HOST "" CACHE STRING "Region probe: a site inside mainland China, asked at its root")
set(QUORVANE_GLOBAL_PROBE_HOST "" CACHE STRING "Region probe: a global connectivity check answering /generate_204")
set(QUORVANE_LIST_KEY_WORDS "" CACHE STRING
    "Verifying key of the remote endpoint list: four 64-bit words in hex, separated by ';'")
set(QUORVANE_EXTRA_CA_FILE "" CACHE STRING "PEM file trusted besides the system store (never in release builds)")
set(QUORVANE_STANDIN_SERVICE_PORT 47443 CACHE STRING "Port of the local service stand-in of test and demo builds")
set(QUORVANE_SERVICE_CA_DIR "${CMAKE_BINARY_DIR}/service-ca")
# The test key; its private half lives only in host/tests/fixtures/service.
set(QUORVANE_TEST_LIST_KEY_WORDS "f55a0885df281587;aa7141e8b1221a91;4064a694ca9b9bd5;fd5592fcf9cbc32d")

if(QUORVANE_RELEASE)
  set(_web_host "quorvane.com")
  set(_domestic_host "www.baidu.com")
  set(_global_host "www.gstatic.com")
  # The service operator's list-signing key; no default, a release must name it.
  set(_key_words "")
  if(QUORVANE_LIST_KEY_WORDS STREQUAL "")
    message(FATAL_ERROR "QUORVANE_LIST_KEY_WORDS must be set for a release build")
  endif()
  string(TOLOWER "${QUORVANE_LIST_KEY_WORDS}" _given_words)
  string(REPLACE "0x" "" _given_words "${_given_words}")
  if(_given_words STREQUAL QUORVANE_TEST_LIST_KEY_WORDS)
    message(FATAL_ERROR "QUORVANE_LIST_KEY_WORDS is the test key, whose private half is in the repository")
  endif()
  set(_extra_ca "")
  if(NOT QUORVANE_EXTRA_CA_FILE STREQUAL "")
    message(FATAL_ERROR "QUORVANE_EXTRA_CA_FILE must stay empty in release builds")
  endif()
else()
  set(_web_host "127.0.0.1:${QUORVANE_STANDIN_SERVICE_PORT}")
  set(_domestic_host "127.0.0.1:${QUORVANE_STANDIN_SERVICE_PORT}")
  set(_global_host "127.0.0.1:${QUORVANE_STANDIN_SERVICE_PORT}")
  set(_key_words "${QUORVANE_TEST_LIST_KEY_WORDS}")
  set(_extra_ca "${QUORVANE_SERVICE_CA_DIR}/ca.pem")
endif()

foreach(pair IN ITEMS "SERVICE_WEB_HOST;_web_host" "DOMESTIC_PROBE_HOST;_domestic_host"
                      "GLOBAL_PROBE_HOST;_global_host" "LIST_KEY_WORDS;_key_words" "EXTRA_CA_FILE;_extra_ca")
  list(GET pair 0 name)
  list(GET pair 1 fallback)
  if(QUORVANE_${name} STREQUAL "")
    set(QUORVANE_${name}_VALUE "${${fallback}}")
  else()
    set(QUORVANE_${name}_VALUE "${QUORVANE_${name}}")
  endif()
endforeach()

list(LENGTH QUORVANE_LIST_KEY_WORDS_VALUE _word_count)
if(NOT _word_count EQUAL 4)
  message(FATAL_ERROR "QUORVANE_LIST_KEY_WORDS needs four words, got '${QUORVANE_LIST_KEY_WORDS_VALUE}'")
endif()
foreach(i RANGE 3)
  list(GET QUORVANE_LIST_KEY_WORDS_VALUE ${i} word)
  if(NOT word MATCHES "^(0x)?[0-9a-fA-F]+$")
    message(FATAL_ERROR "QUORVANE_LIST_KEY_WORDS: '${word}' is not a hex word")
  endif()
  string(REGEX REPLACE "^0x" "" word "${word}")
  set(QUORVANE_LIST_KEY_WORD${i}_VALUE "0x${word}")
endforeach()

if(QUORVANE_RELEASE)
  set(QUORVANE_RELEASE_VALUE true)
else()
  set(QUORVANE_RELEASE_VALUE false)
endif()

set(QUORVANE_SERVICE_GENERATED_DIR "${CMAKE_CURRENT_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in"
               "${QUORVANE_SERVICE_GENERATED_DIR}/service/build_settings.h" @ONLY)

# Adds the generated settings header and what the HTTP client needs (OpenSSL for the extra CA).
function(quorvane_service_settings target)
  find_package(OpenSSL REQUIRED)
  target_include_directories(${target} PUBLIC "${QUORVANE_SERVICE_GENERATED_DIR}")
  target_link_libraries(${target} PUBLIC OpenSSL::SSL OpenSSL::Crypto)
endfunction()
