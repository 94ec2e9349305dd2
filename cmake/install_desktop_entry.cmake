# Run at install time (install(CODE) sets TEZ_DESKTOP_TEMPLATE, TEZ_DESKTOP_NAME,
# TEZ_BINDIR, TEZ_DATADIR): writes the desktop entry with the installed
# launcher's absolute path, so links open whether or not the install's bin
# folder is on PATH, and refreshes the desktop database of that same prefix.
# CMAKE_INSTALL_PREFIX is the prefix of this install (cmake --install --prefix).
include("${CMAKE_CURRENT_LIST_DIR}/desktop_entry_paths.cmake")

# check_install_prefix.cmake ran first: the path needs no quoting, so it is
# written as it is, as xdg-open's generic mode reads Exec (no quotes, no escapes).
set(TEZ_EXEC "${_program}")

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
