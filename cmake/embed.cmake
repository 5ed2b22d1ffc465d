# Writes OUT: a C++ file holding the bytes of IN as qvl::embedded::IDENT.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE "${OUT}" "#include <string_view>\nnamespace qvl::embedded {\nstatic const char ${IDENT}_data[] = {${body} 0};\nextern const std::string_view ${IDENT};\nconst std::string_view ${IDENT}(${IDENT}_data, ${size});\n}\n")
