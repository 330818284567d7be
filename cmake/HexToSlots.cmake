# cmake -DINPUT=file.hex -DOUTPUT=file.inc -P HexToSlots.cmake
# Turns an Intel HEX file into C string literals, one record per line, each
# without its leading ':' and without its checksum (count, address, type,
# data as hex digits), for a table of fixed 64-character slots.
# NO_HEX_CONVERSION: file(STRINGS) would otherwise decode the records itself.
file(STRINGS "${INPUT}" lines NO_HEX_CONVERSION)
set(text "// Generated from ${INPUT}; do not edit.\n")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(NOT line MATCHES "^:[0-9A-Fa-f]+$")
    continue()
  endif()
  string(LENGTH "${line}" length)
  math(EXPR keep "${length} - 3")
  string(SUBSTRING "${line}" 1 ${keep} record)
  string(APPEND text "\"${record}\",\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
