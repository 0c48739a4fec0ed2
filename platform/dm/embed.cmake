# cmake -DINPUT=<json> -DOUTPUT=<cpp> -P embed.cmake: the configuration made at build time, built
# into tdia-dm as its default, so that an installed binary needs no file of the build tree.
file(READ ${INPUT} text)
file(WRITE ${OUTPUT}.new "// Made by platform/dm/embed.cmake from ${INPUT}.\n"
  "#include \"default_config.hpp\"\n\n"
  "namespace tdia::dm {\n\nconst char* const kDefaultConfig = R\"tdiadmconfig(${text})tdiadmconfig\";\n\n}  // namespace tdia::dm\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
