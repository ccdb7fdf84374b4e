# Layered libraries: one static library per folder, each linking only the
# folders below it. qvx_check_layer adds a small program that takes in every
# object of the library and links only what the library itself links, so a
# symbol of a higher layer is an undefined reference and the build fails.
# (Tests link what they need, which pulls in only the objects they use, so
# they would not notice.)

# 3.24: $<LINK_LIBRARY:WHOLE_ARCHIVE,...>.
function(qvx_check_layer name)
    add_executable(${name}_linkcheck ${PROJECT_SOURCE_DIR}/cmake/linkcheck.cpp)
    target_link_libraries(${name}_linkcheck PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
endfunction()
