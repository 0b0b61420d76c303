# Build-time settings. Each is a cache variable; the defaults are development values that point at
# the stand-in service of tests/service/. A release build sets every one of them on the command line.

# The development service port is the build folder's own, chosen free when the folder is first
# configured: the window tests of two folders (two checkouts on one machine) start their stand-in
# services side by side without meeting on one port.
if(NOT DEFINED CACHE{TOLVAREN_DEV_SERVICE_PORT})
  find_program(TOLVAREN_PYTHON3 python3 REQUIRED)
  execute_process(
    COMMAND "${TOLVAREN_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/service/dev_port.py" "${CMAKE_BINARY_DIR}"
    OUTPUT_VARIABLE _dev_port RESULT_VARIABLE _port_result OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _port_result EQUAL 0)
    message(FATAL_ERROR "could not choose a port for the development service")
  endif()
  set(TOLVAREN_DEV_SERVICE_PORT "${_dev_port}" CACHE STRING
      "Port of the stand-in service that the development settings point at (this build folder's own)")
endif()
include(${CMAKE_SOURCE_DIR}/tests/service/dev_settings.cmake)

set(TOLVAREN_SERVICE_BASE_URL "${TOLVAREN_DEV_SERVICE_BASE_URL}" CACHE STRING "Service base URL (an https origin)")
set(TOLVAREN_UPDATE_HOST "${TOLVAREN_DEV_UPDATE_HOST}" CACHE STRING "Host (and port) of the update server")
# A development origin follows TOLVAREN_DEV_SERVICE_PORT when that changes; an origin set by hand
# stays. A folder configured before the port was its own holds the old shared default, 47443.
foreach(_setting IN ITEMS SERVICE_BASE_URL UPDATE_HOST)
  set(_was "${_TOLVAREN_DEV_${_setting}}")
  if(NOT DEFINED CACHE{_TOLVAREN_DEV_${_setting}})
    string(REGEX REPLACE ":[0-9]+$" ":47443" _was "${TOLVAREN_DEV_${_setting}}")
  endif()
  if(TOLVAREN_${_setting} STREQUAL _was)
    set_property(CACHE TOLVAREN_${_setting} PROPERTY VALUE "${TOLVAREN_DEV_${_setting}}")
  endif()
  set(_TOLVAREN_DEV_${_setting} "${TOLVAREN_DEV_${_setting}}" CACHE INTERNAL "")
endforeach()
# The development update-signing key: a minisign key pair made once per build folder, never committed.
# The secret key stays in the build folder, where the stand-in service signs its test releases with it.
set(TOLVAREN_DEV_UPDATER_KEY_DIR "${CMAKE_BINARY_DIR}/dev-updater-key")
set(_dev_updater_pubkey "")
if(NOT DEFINED CACHE{TOLVAREN_UPDATER_PUBKEY})
  # minisign writes the key id in its comment without leading zeros; a release key's file is
  # 152 characters of base64, so keys are made until one has a full-length id.
  set(_attempt 0)
  while(TRUE)
    if(NOT EXISTS "${TOLVAREN_DEV_UPDATER_KEY_DIR}/minisign.pub")
      file(MAKE_DIRECTORY "${TOLVAREN_DEV_UPDATER_KEY_DIR}")
      execute_process(
        COMMAND minisign -G -W -f -p "${TOLVAREN_DEV_UPDATER_KEY_DIR}/minisign.pub"
                -s "${TOLVAREN_DEV_UPDATER_KEY_DIR}/minisign.key"
        RESULT_VARIABLE _key_result OUTPUT_QUIET ERROR_QUIET)
      if(NOT _key_result EQUAL 0)
        message(FATAL_ERROR "could not make the development update-signing key with minisign")
      endif()
    endif()
    execute_process(
      COMMAND openssl base64 -A -in "${TOLVAREN_DEV_UPDATER_KEY_DIR}/minisign.pub"
      OUTPUT_VARIABLE _dev_updater_pubkey RESULT_VARIABLE _b64_result ERROR_QUIET)
    if(NOT _b64_result EQUAL 0)
      message(FATAL_ERROR "could not read the development update-signing key")
    endif()
    string(STRIP "${_dev_updater_pubkey}" _dev_updater_pubkey)
    string(LENGTH "${_dev_updater_pubkey}" _pubkey_length)
    math(EXPR _attempt "${_attempt} + 1")
    if(_pubkey_length EQUAL 152 OR _attempt GREATER 40)
      break()
    endif()
    file(REMOVE "${TOLVAREN_DEV_UPDATER_KEY_DIR}/minisign.pub" "${TOLVAREN_DEV_UPDATER_KEY_DIR}/minisign.key")
  endwhile()
endif()
set(TOLVAREN_UPDATER_PUBKEY "${_dev_updater_pubkey}" CACHE STRING
    "Update-signing public key: base64 of a minisign public-key file; empty builds a client without online update")
set(TOLVAREN_ENGINE_CONSTANT "${TOLVAREN_DEV_ENGINE_CONSTANT}" CACHE STRING "Engine secret, hex of 32 bytes")
set(TOLVAREN_ENGINE_MASK_SALT "${TOLVAREN_DEV_ENGINE_MASK_SALT}" CACHE STRING "Engine mask salt label, 10 bytes")
set(TOLVAREN_ENGINE_MASK_INFO_PREFIX "${TOLVAREN_DEV_ENGINE_MASK_INFO_PREFIX}" CACHE STRING
    "Engine mask info label prefix, 22 bytes")
set(TOLVAREN_ITEM_PAGE_HOST "${TOLVAREN_DEV_ITEM_PAGE_HOST}" CACHE STRING "Host of the item pages linked for failed items")
set(TOLVAREN_EXTRA_ROOT_CA "${CMAKE_BINARY_DIR}/dev-ca/ca.pem" CACHE FILEPATH
    "PEM file of root certificates added to the built-in roots (empty in a release)")
option(TOLVAREN_AUTOMATION "Let WebKitWebDriver drive the window (OFF in a release)" ON)

string(LENGTH "${TOLVAREN_ENGINE_CONSTANT}" _len)
if(NOT _len EQUAL 64 OR NOT TOLVAREN_ENGINE_CONSTANT MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "TOLVAREN_ENGINE_CONSTANT must be the hex of 32 bytes")
endif()
string(LENGTH "${TOLVAREN_ENGINE_MASK_SALT}" _len)
if(NOT _len EQUAL 10)
  message(FATAL_ERROR "TOLVAREN_ENGINE_MASK_SALT must be 10 bytes")
endif()
string(LENGTH "${TOLVAREN_ENGINE_MASK_INFO_PREFIX}" _len)
if(NOT _len EQUAL 22)
  message(FATAL_ERROR "TOLVAREN_ENGINE_MASK_INFO_PREFIX must be 22 bytes")
endif()

# The development CA: made once per build folder, never committed. The stand-in service issues its
# server certificates from it at test time, and the development build trusts it as an extra root.
set(TOLVAREN_DEV_CA_DIR "${CMAKE_BINARY_DIR}/dev-ca")
if(TOLVAREN_EXTRA_ROOT_CA STREQUAL "${TOLVAREN_DEV_CA_DIR}/ca.pem" AND NOT EXISTS "${TOLVAREN_DEV_CA_DIR}/ca.pem")
  file(MAKE_DIRECTORY "${TOLVAREN_DEV_CA_DIR}")
  execute_process(
    COMMAND openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650
            -subj "/CN=Tolvaren Development CA" -keyout "${TOLVAREN_DEV_CA_DIR}/ca.key"
            -out "${TOLVAREN_DEV_CA_DIR}/ca.pem" -addext "basicConstraints=critical,CA:TRUE"
            -addext "keyUsage=critical,keyCertSign,cRLSign"
    RESULT_VARIABLE _ca_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT _ca_result EQUAL 0)
    message(FATAL_ERROR "could not make the development CA with openssl")
  endif()
endif()

# Built-in roots: Debian's CA bundle as it is at build time, plus the extra roots.
set(TOLVAREN_SYSTEM_ROOTS "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "CA bundle embedded as the built-in roots")

set(_generated "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${_generated}/tolvaren")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in "${_generated}/tolvaren/build_settings.h" @ONLY)
add_custom_command(
  OUTPUT "${_generated}/built_in_roots.cpp"
  COMMAND ${CMAKE_COMMAND} -DOUT=${_generated}/built_in_roots.cpp
          "-DINPUTS=${TOLVAREN_SYSTEM_ROOTS}\;${TOLVAREN_EXTRA_ROOT_CA}"
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake ${TOLVAREN_SYSTEM_ROOTS} ${TOLVAREN_EXTRA_ROOT_CA}
  COMMENT "Embedding the built-in root certificates")
set(TOLVAREN_GENERATED_DIR "${_generated}")
