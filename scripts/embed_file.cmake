# Writes OUT, a C++ source that holds the bytes of IN as
# `std::string_view NS::NAME()`. Run by ql_embed_assets at build time:
#   cmake -DIN=<file> -DOUT=<source> -DNAME=<name> -DNS=<namespace> -P embed_file.cmake
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp "// Generated from ${IN} at build time.\n#include <string_view>\nnamespace ${NS} {\n"
  "static const unsigned char k_${NAME}[] = {${bytes}0x00};\n"
  "std::string_view ${NAME}() { return {reinterpret_cast<const char*>(k_${NAME}), sizeof(k_${NAME}) - 1}; }\n"
  "}  // namespace ${NS}\n")
file(RENAME ${OUT}.tmp ${OUT})
