# Warnings and sanitizers shared by every target of the project.
add_library(tdia_options INTERFACE)
target_compile_options(tdia_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion
  # GCC 12 reports uninitialised uses inside std::variant and std::optional that cannot happen,
  # at -O3 and under sanitizers.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
if(TDIA_WERROR)
  target_compile_options(tdia_options INTERFACE -Werror)
endif()

if(TDIA_SANITIZE)
  add_compile_options(-fsanitize=${TDIA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TDIA_SANITIZE})
  if(TDIA_SANITIZE MATCHES "thread")
    # Boost.Asio's memory fences are not modelled by ThreadSanitizer; GCC says so for each one.
    target_compile_options(tdia_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  endif()
endif()

# Library helper: a folder library whose headers are included from the repository root.
function(tdia_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder of templates only: its code is compiled where it is instantiated.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
    return()
  endif()
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE tdia_options ${ARG_PRIVATE})
endfunction()
