# The build joins the base64 prelude into each script that names toBase64, as a
# local of that script, and fails for one that names it without joining it or
# defines its own beside it. Run with -DROOT=<source> -DWORK=<dir>.
set(embed ${ROOT}/cmake/embed_text.cmake)
set(failures "")

# name | script (no semicolons: a CMake list splits on them) | "ok" or a piece of the error
set(cases
  "joined|(() => {\n  // prelude: base64\n  send(toBase64(bytes))\n})()\n|ok"
  "unjoined|(() => {\n  send(toBase64(bytes))\n})()\n|does not join the prelude"
  "doubled|(() => {\n  // prelude: base64\n  const toBase64 = (b) => b\n})()\n|beside the prelude"
  "unknown|(() => {\n  // prelude: base32\n})()\n|does not exist"
  "unused|(() => {\n  send(bytes.toBase64())\n})()\n|ok")
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 script)
  list(GET parts 2 expected)
  string(REPLACE "\\n" "\n" script "${script}")
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/prelude)
  file(COPY ${ROOT}/shell/js/prelude/base64.js DESTINATION ${dir}/prelude)
  file(WRITE ${dir}/page.js "${script}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DOUT=${dir}/out.hpp -DIN_DIR=${dir} -P ${embed}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  # CMake wraps its messages.
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      list(APPEND failures "${name}: embedding failed: ${err}")
      continue()
    endif()
    file(READ ${dir}/out.hpp out)
    if(script MATCHES "prelude: base64")
      if(NOT out MATCHES "\n  const toBase64 =" OR out MATCHES "export |prelude: ")
        list(APPEND failures "${name}: the prelude was not joined as a local:\n${out}")
      endif()
    elseif(out MATCHES "const toBase64")
      list(APPEND failures "${name}: a prelude was joined unasked:\n${out}")
    endif()
  elseif(rc EQUAL 0 OR NOT err MATCHES "${expected}")
    list(APPEND failures "${name}: expected an error with \"${expected}\", got rc ${rc}: ${err}")
  endif()
endforeach()

# The shipped scripts, as the build joins them: each one that calls toBase64
# carries its definition.
set(users "")
foreach(src shell/js isolation)
  string(REPLACE "/" "-" tag "${src}")
  set(dir ${WORK}/shipped-${tag})
  execute_process(COMMAND ${CMAKE_COMMAND} -DIN_DIR=${ROOT}/${src} -DOUT_DIR=${dir}
                          -DPRELUDE_DIR=${ROOT}/shell/js/prelude -P ${ROOT}/cmake/join_preludes.cmake
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    list(APPEND failures "shipped ${src}: ${err}")
    continue()
  endif()
  file(GLOB outs ${dir}/*.js ${dir}/*.html)
  foreach(o ${outs})
    get_filename_component(name ${o} NAME)
    file(READ ${o} out)
    if(out MATCHES "[^.]toBase64\\(")
      list(APPEND users ${src}/${name})
      if(NOT out MATCHES "const toBase64 =")
        list(APPEND failures "shipped ${src}/${name}: calls toBase64 without its definition")
      endif()
    endif()
  endforeach()
endforeach()
list(LENGTH users n)
if(n LESS 3)
  list(APPEND failures "shipped: expected the bridge, the isolation page's script and the frame to call toBase64, found ${users}")
endif()

if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
