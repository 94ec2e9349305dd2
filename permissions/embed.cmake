# Compiles the main window's permission set and the isolation frame's
# build-time names into the core library as generated headers.

set(TEZ_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# The permission set: the JSON file stays the source of truth; a change to it
# re-runs the configure step.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/permissions/main.json)
file(READ ${CMAKE_SOURCE_DIR}/permissions/main.json TEZ_PERMISSION_SET_JSON)
if(TEZ_PERMISSION_SET_JSON MATCHES "\\)tezjson\"")
  message(FATAL_ERROR "permissions/main.json contains the raw-string delimiter")
endif()
configure_file(${CMAKE_SOURCE_DIR}/permissions/permission_set_json.hpp.in
  ${TEZ_GENERATED_DIR}/permissions/permission_set_json.hpp @ONLY)

# The isolation scheme's UUID and the key identifier are drawn once per build
# folder and kept in its cache, so rebuilds keep serving the same scheme.
function(tez_random_uuid out)
  file(READ /dev/urandom hex LIMIT 16 HEX)
  string(LENGTH "${hex}" n)
  if(NOT n EQUAL 32)
    string(RANDOM LENGTH 32 ALPHABET 0123456789abcdef hex)
  endif()
  string(TOLOWER "${hex}" hex)
  # Version 4, variant 10xx.
  string(SUBSTRING "${hex}" 0 8 a)
  string(SUBSTRING "${hex}" 8 4 b)
  string(SUBSTRING "${hex}" 13 3 c)
  string(SUBSTRING "${hex}" 16 1 v)
  string(SUBSTRING "${hex}" 17 3 d)
  string(SUBSTRING "${hex}" 20 12 e)
  math(EXPR v "(0x${v} & 3) | 8" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${v}" 2 1 v)
  string(TOLOWER "${v}" v)
  set(${out} "${a}-${b}-4${c}-${v}${d}-${e}" PARENT_SCOPE)
endfunction()

if(NOT TEZ_ISOLATION_UUID)
  tez_random_uuid(u)
  set(TEZ_ISOLATION_UUID ${u} CACHE STRING "UUID of the isolation frame's URL scheme (drawn at the first configure)")
endif()
if(NOT TEZ_ISOLATION_KEY_ID)
  tez_random_uuid(u)
  set(TEZ_ISOLATION_KEY_ID ${u} CACHE STRING "Key identifier of the isolation pattern (drawn at the first configure)")
endif()
set(h "[0-9a-f]")
set(h4 "${h}${h}${h}${h}")
if(NOT TEZ_ISOLATION_UUID MATCHES "^${h4}${h4}-${h4}-${h4}-${h4}-${h4}${h4}${h4}$")
  message(FATAL_ERROR "TEZ_ISOLATION_UUID is not a lower-case UUID: ${TEZ_ISOLATION_UUID}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/permissions/isolation_ids.hpp.in
  ${TEZ_GENERATED_DIR}/permissions/isolation_ids.hpp @ONLY)

target_include_directories(tez_core PUBLIC ${TEZ_GENERATED_DIR})
