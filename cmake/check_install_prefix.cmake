# Run at install time before anything is copied: refuses a prefix whose
# launcher path no desktop entry can name for every reader. GLib reads a
# quoted Exec, but xdg-open's generic mode (xdg-utils 1.1.3, which browsers
# call) splits Exec at blanks and takes no quotes, so the path must need no
# quoting at all; a line break would end the Exec line (and start another key)
# and a % is a field code.
include("${CMAKE_CURRENT_LIST_DIR}/desktop_entry_paths.cmake")

set(_what "")
if(_program MATCHES "\n")
  list(APPEND _what "a line break")
endif()
if(_program MATCHES "\r")
  list(APPEND _what "a carriage return")
endif()
if(_program MATCHES "[ \t]")
  list(APPEND _what "a blank")
endif()
if(_program MATCHES "%")
  list(APPEND _what "%")
endif()
if(_program MATCHES "[\"'\\\\><~|&$*?#()`]" OR _program MATCHES ";")
  list(APPEND _what "a character that the desktop entry's Exec key must quote")
endif()
if(_what)
  list(JOIN _what ", " _what)
  message(FATAL_ERROR
    "TEZ Helper cannot be installed under \"${CMAKE_INSTALL_PREFIX}\": the launcher's path "
    "\"${_program}\" holds ${_what}, and no desktop entry naming such a path opens links both through "
    "GLib (gio open) and through xdg-open, which browsers call. Nothing was installed. Choose a prefix "
    "without blanks, line breaks, % or any of \" ' \\ > < ~ | & ; $ * ? # ( ) `, for example ~/.local.")
endif()
