# Files compiled into a program: every file of the given folders becomes a byte array, reachable by its
# name under its prefix (for example "ui/app.js"; the prefix "." puts files at the top level, "manifest.json").
#
# tessaryn_embed(<target> PREFIX <name-prefix> DIR <folder> [PREFIX ... DIR ...])
function(tessaryn_embed target)
  set(pairs ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cc)
  set(deps)
  set(args)
  while(pairs)
    list(POP_FRONT pairs kw1 prefix kw2 dir)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
    list(APPEND deps ${files})
    list(APPEND args "${prefix}=${dir}")
  endwhile()
  string(REPLACE ";" "|" joined "${args}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DPAIRS=${joined}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_generate.cmake
    DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/cmake/embed_generate.cmake
    COMMENT "Embedding files for ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()
