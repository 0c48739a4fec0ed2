# Warnings and sanitizers shared by every target of the project.
add_library(tdia_options INTERFACE)
target_compile_options(tdia_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion)
if(TDIA_WERROR)
  target_compile_options(tdia_options INTERFACE -Werror)
endif()

if(TDIA_SANITIZE)
  add_compile_options(-fsanitize=${TDIA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TDIA_SANITIZE})
  # GCC's flow analysis gives false uninitialised-use warnings on std::variant once sanitizer
  # instrumentation is in the code.
  target_compile_options(tdia_options INTERFACE -Wno-maybe-uninitialized)
endif()

# Library helper: a folder library whose headers are included from the repository root.
function(tdia_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE tdia_options ${ARG_PRIVATE})
endfunction()
