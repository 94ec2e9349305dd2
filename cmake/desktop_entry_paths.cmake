# Install-time paths of the desktop entry and the launcher it starts, under the
# prefix of this install (cmake --install --prefix), from TEZ_BINDIR and TEZ_DATADIR.
foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${TEZ_${dir}}")
    set(_${dir} "${TEZ_${dir}}")
  else()
    set(_${dir} "${CMAKE_INSTALL_PREFIX}/${TEZ_${dir}}")
  endif()
endforeach()
set(_program "${_BINDIR}/tez-helper-launch")
