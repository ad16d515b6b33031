# SPDX-License-Identifier: MIT
# Run paths and install-time files of the installed layout.

# kx_run_path_of(DIR VARIABLE): the RUNPATH of a binary installed to DIR
# (relative to the prefix) that finds the public libraries and the private
# platform library: $ORIGIN first (the build tree, where programs and
# libraries share one directory), then the two library directories relative
# to DIR. The same run path serves build tree and install, so nothing is
# rewritten at install.
function(kx_run_path_of dir variable)
  set(entries "$ORIGIN")
  foreach(libdir ${CMAKE_INSTALL_LIBDIR} ${KX_PRIVATE_LIBDIR})
    file(RELATIVE_PATH relative ${CMAKE_INSTALL_PREFIX}/${dir} ${CMAKE_INSTALL_PREFIX}/${libdir})
    if(relative)
      list(APPEND entries "$ORIGIN/${relative}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES entries)
  list(JOIN entries ":" run_path)
  set(${variable} "${run_path}" PARENT_SCOPE)
endfunction()

# kx_run_path(TARGET DIR): TARGET, installed to DIR, takes that run path.
function(kx_run_path target dir)
  kx_run_path_of(${dir} run_path)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${run_path}")
endfunction()

# kx_install_configured(TEMPLATE DESTINATION COMPONENT [VARIABLES name=value...]):
# TEMPLATE configured at install time straight into DESTINATION (relative to
# the prefix, or absolute; DESTDIR honoured), so that a value may name the
# prefix installed to (cmake --install --prefix). A value may use
# ${CMAKE_INSTALL_PREFIX}, which is the install's. Nothing is written to the
# build tree: two installs of one build at a time do not meet.
function(kx_install_configured)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TEMPLATE;DESTINATION;COMPONENT" "VARIABLES")
  get_filename_component(name ${arg_TEMPLATE} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  set(code "")
  foreach(pair ${arg_VARIABLES})
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${pair}")
    string(APPEND code "set(${CMAKE_MATCH_1} \"${CMAKE_MATCH_2}\")\n")
  endforeach()
  install(CODE "
    ${code}
    set(kx_dir \"${arg_DESTINATION}\")
    if(NOT IS_ABSOLUTE \"\${kx_dir}\")
      set(kx_dir \"\${CMAKE_INSTALL_PREFIX}/\${kx_dir}\")
    endif()
    set(kx_file \"\$ENV{DESTDIR}\${kx_dir}/${name}\")
    message(STATUS \"Installing: \${kx_file}\")
    configure_file(\"${arg_TEMPLATE}\" \"\${kx_file}\" @ONLY NO_SOURCE_PERMISSIONS)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${kx_file}\")
  " COMPONENT ${arg_COMPONENT})
endfunction()
