# Writes OUT, a C++ source that holds the bytes of each file in FILES (paths
# relative to ROOT) for embedded.h. Run at build time, so the embedded tree
# always matches the files themselves.
set(body "")
set(table "")
set(i 0)
list(SORT FILES)
foreach(rel ${FILES})
  file(READ ${ROOT}/${rel} hex HEX)
  file(SIZE ${ROOT}/${rel} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kData${i}[] = {${bytes} 0};\n")
  string(APPEND table "  {\"${rel}\", std::string_view(kData${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the web/ folder at build time; do not edit.\n#include \"embedded.h\"\n\nnamespace embedded {\nnamespace {\n${body}const EmbeddedFile kFiles[] = {\n${table}};\n}  // namespace\n\nstd::span<const EmbeddedFile> EmbeddedFiles() { return kFiles; }\n\n}  // namespace embedded\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
