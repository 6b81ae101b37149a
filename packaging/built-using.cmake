# Run by CPack once the package is made: adds Built-Using to its control file, naming the source packages
# whose static archives the programs carry, as Debian asks of a package that carries code of another's: the C
# library (the keeper is linked statically; the agent takes libm's rounding functions) and GCC's runtime
# (libgcc and libstdc++, built into the agent). Each archive is the one the compiler links, found by the
# compiler itself, so that a cross build names the cross toolchain's.
set(sources "")
foreach(archive IN ITEMS libc.a libgcc.a libstdc++.a)
  execute_process(COMMAND "${CPACK_VELTO_CXX_COMPILER}" -print-file-name=${archive} OUTPUT_VARIABLE path
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  file(REAL_PATH "${path}" path)
  execute_process(COMMAND dpkg-query --search "${path}" OUTPUT_VARIABLE owner RESULT_VARIABLE searched
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT searched EQUAL 0)
    message(FATAL_ERROR "no Debian package holds ${path}, which the programs are linked with")
  endif()
  string(REGEX REPLACE ": .*" "" owner "${owner}")
  execute_process(COMMAND dpkg-query --show "--showformat=\${source:Package} (= \${source:Version})" "${owner}"
                  OUTPUT_VARIABLE source COMMAND_ERROR_IS_FATAL ANY)
  if(NOT source IN_LIST sources)
    list(APPEND sources "${source}")
  endif()
endforeach()
list(JOIN sources ", " built_using)

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/built-using")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nDescription:" "\nBuilt-Using: ${built_using}\nDescription:" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${package}" OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
