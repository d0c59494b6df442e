# Turns one file into a C++ source holding its bytes:
#   extern const unsigned char SYMBOL[]; extern const unsigned long SYMBOL_size;
file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n"
  "extern const unsigned char ${SYMBOL}[] = {\n${_bytes}0x00};\n"
  "extern const unsigned long ${SYMBOL}_size = ${_size};\n")
