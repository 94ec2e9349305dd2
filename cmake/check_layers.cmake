# Fails when a source includes a layer above its own (run as a test):
#   core (src/, all but src/lib): no GTK, GDK, WebKit or tray, no shell, no application;
#   shell (shell/): no application; its internal state (shell/shell_state.hpp) stays in shell/;
#   launcher (src/lib/launch.cpp): GIO and header-only core helpers, nothing of GTK or the shell.
# Usage: cmake -DROOT=<source dir> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(toolkit "<(gtk|gdk|webkit2|libayatana-appindicator)/")
set(found "")

# Adds to `found` each include in FILES (relative to ROOT) that matches FORBIDDEN.
function(check_includes forbidden)
  foreach(f ${ARGN})
    file(STRINGS "${ROOT}/${f}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${includes})
      if(line MATCHES "#[ \t]*include[ \t]*(${forbidden})")
        string(STRIP "${line}" line)
        list(APPEND found "${f}: ${line}")
      endif()
    endforeach()
  endforeach()
  set(found "${found}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE core RELATIVE "${ROOT}" "${ROOT}/src/*.cpp" "${ROOT}/src/*.hpp")
list(FILTER core EXCLUDE REGEX "^src/lib/")
check_includes("${toolkit}|\"shell/|\"lib/" ${core})
file(GLOB_RECURSE shell RELATIVE "${ROOT}" "${ROOT}/shell/*.cpp" "${ROOT}/shell/*.hpp")
check_includes("\"lib/" ${shell})
file(GLOB_RECURSE outside RELATIVE "${ROOT}" "${ROOT}/src/*.?pp" "${ROOT}/tests/*.?pp" "${ROOT}/tools/*.?pp"
  "${ROOT}/bench/*.?pp" "${ROOT}/fuzz/*.?pp")
check_includes("\"shell/shell_state.hpp\"" ${outside})
check_includes("${toolkit}|\"shell/|\"lib/" src/lib/launch.cpp)

if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "includes from a layer above:\n  ${text}")
endif()
message(STATUS "each source includes only its own layer and those below")
