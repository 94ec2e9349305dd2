# cmake -DOUT=<file> -DFIRST=<file> [-DSECOND=<file>] -P concat_files.cmake
file(READ "${FIRST}" content)
file(WRITE "${OUT}.tmp" "${content}\n")
if(SECOND)
  file(READ "${SECOND}" content)
  file(APPEND "${OUT}.tmp" "${content}\n")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
