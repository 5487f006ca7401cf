# tessavi_embed(<target> <symbol> <base-dir> <files...>)
# Builds the listed files into <target> as a byte-exact, read-only table:
#   const embed::File* <symbol>(std::size_t& count) -- entries named by their path relative to <base-dir>.
# The generated source is rewritten only when its content changes.
set(_TESSAVI_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedGenerate.cmake)

function(tessavi_embed target symbol base)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  set(abs_files)
  foreach(f IN LISTS ARGN)
    list(APPEND abs_files ${base}/${f})
  endforeach()
  string(REPLACE ";" "|" joined "${ARGN}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSYMBOL=${symbol} -DBASE=${base} "-DFILES=${joined}"
            -P ${_TESSAVI_EMBED_SCRIPT}
    DEPENDS ${abs_files} ${_TESSAVI_EMBED_SCRIPT}
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
