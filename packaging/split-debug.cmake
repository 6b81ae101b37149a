# Run by CPack once the package's files are staged, before it packs them: each program's debug information
# goes to the build-id debug folder beside the package (debug/.build-id/NN/REST.debug, which is where gdb and
# debuginfod look under /usr/lib/debug), and the staged program is stripped of it and of its symbols, as
# Debian's dh_strip does. The debug folder is kept with the package that it belongs to.
set(debug "${CPACK_PACKAGE_DIRECTORY}/debug")
file(REMOVE_RECURSE "${debug}")
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*"
                   "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/velto-agent/*")
foreach(program IN LISTS programs)
  # The programs alone, not the launcher beside the keeper.
  file(READ "${program}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND "${CPACK_VELTO_READELF}" --notes "${program}" OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${program} has no build id")
  endif()
  set(file "${debug}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
  get_filename_component(folder "${file}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  execute_process(COMMAND "${CPACK_VELTO_OBJCOPY}" --only-keep-debug --compress-debug-sections "${program}" "${file}"
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${CPACK_VELTO_OBJCOPY}" --strip-all --remove-section=.comment --remove-section=.note
                          "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
