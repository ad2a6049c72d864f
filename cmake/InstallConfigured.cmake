# Files whose text names where they are installed (cpci.pc, the manual pages) are finished at
# install time, when the prefix is final: `cmake --install --prefix P` may name another one than
# the configure did.
#
# cpci_install_configured(<template> <destination> COMPONENT <component> [GZIP])
#   <template>     a file already configured at configure time whose remaining @VAR@ references
#                  are among those set below
#   <destination>  the install folder relative to the prefix (or absolute)
# At install time the template is configured again with
#   CPCI_INSTALL_PREFIX   the install prefix, normalised (no "..", no trailing "/")
#   CPCI_INSTALL_DOCDIR   the prefix's doc folder for the component's package (see below)
# and installed under the template's name; GZIP compresses it without name or time stamp first
# (gzip -n, so that the file is reproducible).
#
# CPCI_INSTALL_DOCDIR_<component> (relative to the prefix) says which doc folder a component's
# files name; it defaults to CMAKE_INSTALL_DOCDIR.
function(cpci_install_configured template destination)
    cmake_parse_arguments(A "GZIP" "COMPONENT" "" ${ARGN})
    get_filename_component(name ${template} NAME)
    set(docdir ${CMAKE_INSTALL_DOCDIR})
    if(DEFINED CPCI_INSTALL_DOCDIR_${A_COMPONENT})
        set(docdir ${CPCI_INSTALL_DOCDIR_${A_COMPONENT}})
    endif()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/installed/${name})
    set(gzip 0)
    if(A_GZIP)
        set(gzip 1)
    endif()
    install(CODE "
        cmake_path(SET CPCI_INSTALL_PREFIX NORMALIZE \"\${CMAKE_INSTALL_PREFIX}\")
        string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" CPCI_INSTALL_PREFIX \"\${CPCI_INSTALL_PREFIX}\")
        set(CPCI_INSTALL_DOCDIR [[${docdir}]])
        cmake_path(ABSOLUTE_PATH CPCI_INSTALL_DOCDIR BASE_DIRECTORY \"\${CPCI_INSTALL_PREFIX}\"
            NORMALIZE)
        configure_file([[${template}]] [[${out}]] @ONLY)
        set(cpci_installed [[${out}]])
        if(${gzip})
            execute_process(COMMAND gzip -9nf [[${out}]] COMMAND_ERROR_IS_FATAL ANY)
            set(cpci_installed [[${out}.gz]])
        endif()
        set(cpci_destination [[${destination}]])
        cmake_path(ABSOLUTE_PATH cpci_destination BASE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}\")
        file(INSTALL DESTINATION \"\${cpci_destination}\" TYPE FILE FILES \"\${cpci_installed}\")"
        COMPONENT ${A_COMPONENT})
endfunction()
