# Writes every .js file of IN_DIR as a C++ raw string literal into OUT, each
# with the preludes of IN_DIR/prelude it joins (cmake/prelude.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/prelude.cmake)
file(GLOB files ${IN_DIR}/*.js)
set(content "// Generated from shell/js; do not edit.\n#pragma once\nnamespace tez::shell::scripts {\n")
foreach(f ${files})
  get_filename_component(name ${f} NAME_WE)
  tez_join_preludes(text ${f} ${IN_DIR}/prelude)
  string(APPEND content "inline constexpr const char* ${name} = R\"__tez__(${text})__tez__\";\n")
endforeach()
string(APPEND content "}  // namespace tez::shell::scripts\n")
file(WRITE ${OUT} "${content}")
