# Fails when a source includes a layer above its own (run as a test):
#   core (src/, all but src/lib): no GTK, GDK, WebKit or tray, no shell, no application;
#   shell (shell/): no application; its internal state (shell/shell_state.hpp) stays in shell/;
#   launcher (src/lib/launch.cpp): GIO and header-only core helpers, nothing of GTK or the shell;
# and, inside the core, when a folder includes a folder that `core_folders` does
# not put below it, so the core's folders never include each other in a circle.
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

# The core's folders from the bottom up: each may include only those before it.
set(core_folders util log perf runtime base platform net store fs permissions data_dir keychain vault updater
  opener fetch deep_link desktop commands bridge)
foreach(f ${core})
  string(REGEX MATCH "^src/([a-z_]+)/" _ "${f}")
  set(own "${CMAKE_MATCH_1}")
  list(FIND core_folders "${own}" own_rank)
  if(own_rank EQUAL -1)
    list(APPEND found "${f}: its folder src/${own} has no place in the core's order (check_layers.cmake)")
    continue()
  endif()
  file(STRINGS "${ROOT}/${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
  foreach(line ${includes})
    string(REGEX MATCH "\"([a-z_]+)/" _ "${line}")
    set(other "${CMAKE_MATCH_1}")
    list(FIND core_folders "${other}" other_rank)
    if(NOT other_rank EQUAL -1 AND other_rank GREATER own_rank)
      string(STRIP "${line}" line)
      list(APPEND found "${f}: ${line} (src/${other} is above src/${own})")
    endif()
  endforeach()
endforeach()

if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "includes from a layer above:\n  ${text}")
endif()
message(STATUS "each source includes only its own layer and those below, and each core folder only those below it")
