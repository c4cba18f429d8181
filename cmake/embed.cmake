# morvik_embed_bytes(<out-var> <input file> <symbol> <comment>): generates a C++ file holding the
# input's bytes exactly as the array <symbol> (with <symbol>_size) and puts its path in <out-var>.
function(morvik_embed_bytes out_var input symbol comment)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_bytes.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_bytes.cmake
    COMMENT "${comment}")
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
