# Writes the header that fixes the source revision into the server:
#   cmake -DSOURCE_DIR=<checkout> -DOUT=<header> -P write_commit.cmake
# The revision is HEAD's 40 lower-case hex digits, or 40 zeros outside a git
# tree. The header is rewritten only when the value changed, so an
# unchanged commit rebuilds nothing.
find_program(QL_GIT git)
set(commit "")
if(QL_GIT)
  execute_process(COMMAND ${QL_GIT} rev-parse --verify HEAD WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(commit "")
  endif()
endif()
string(TOLOWER "${commit}" commit)
if(NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "")
endif()
string(LENGTH "${commit}" len)
if(NOT len EQUAL 40)
  set(commit "0000000000000000000000000000000000000000")
endif()
file(WRITE ${OUT}.tmp "// Generated at build time; do not edit.\n#define QL_GIT_COMMIT \"${commit}\"\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
