# Run at install time (install(CODE) sets TEZ_DESKTOP_TEMPLATE, TEZ_DESKTOP_NAME,
# TEZ_BINDIR, TEZ_DATADIR): writes the desktop entry with the installed
# launcher's absolute path, so links open whether or not the install's bin
# folder is on PATH, and refreshes the desktop database of that same prefix.
# CMAKE_INSTALL_PREFIX is the prefix of this install (cmake --install --prefix).
foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${TEZ_${dir}}")
    set(_${dir} "${TEZ_${dir}}")
  else()
    set(_${dir} "${CMAKE_INSTALL_PREFIX}/${TEZ_${dir}}")
  endif()
endforeach()
set(_program "${_BINDIR}/tez-helper-launch")

# The Exec key's quoting: an argument holding a reserved character is put in
# double quotes with ", `, $ and \ escaped; then the key file's own escape
# doubles every backslash, and % is written %%.
set(TEZ_EXEC "${_program}")
if(TEZ_EXEC MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" TEZ_EXEC "${TEZ_EXEC}")
  set(TEZ_EXEC "\"${TEZ_EXEC}\"")
endif()
string(REPLACE "\\" "\\\\" TEZ_EXEC "${TEZ_EXEC}")
string(REPLACE "%" "%%" TEZ_EXEC "${TEZ_EXEC}")

set(_apps "$ENV{DESTDIR}${_DATADIR}/applications")
set(_entry "${_apps}/${TEZ_DESKTOP_NAME}")
message(STATUS "Installing: ${_entry}")
file(MAKE_DIRECTORY "${_apps}")
configure_file("${TEZ_DESKTOP_TEMPLATE}" "${_entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_entry}")

find_program(_update_desktop_database update-desktop-database)
if(_update_desktop_database)
  execute_process(COMMAND "${_update_desktop_database}" "${_apps}" ERROR_QUIET)
endif()
