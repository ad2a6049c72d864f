# Programs built on libraries beyond the compiler's (cpci-exec and what comes after it) are
# optional components, so that the library and the programs that need nothing else build and
# install on a machine that has only cmake, make, a compiler and pkg-config.
#
# cpci_component(<NAME> <WHAT>
#     DEBIAN <debian-package>...
#     [FIND_PACKAGE <package>...]
#     [PKG_CONFIG <module>...])
#
# Looks for every FIND_PACKAGE package (find_package(<package> QUIET)) and every PKG_CONFIG
# module (pkg_check_modules(<module> QUIET IMPORTED_TARGET <module>): the target is
# PkgConfig::<module>), and sets CPCI_<NAME>_ENABLED in the caller's scope: TRUE when the
# component is to be built, FALSE when not. The cache variable CPCI_<NAME> decides:
#   AUTO (the default)  built when everything is found; otherwise left out, with one configure
#                       message naming WHAT, what is missing, the DEBIAN packages and the
#                       purpose of tools/install-deps.sh that installs them (NAME in lower case)
#   ON                  built; anything missing is a configure error naming the same
#   OFF                 left out without looking
# The presets the tests and the packages use set ON, so that a missing library there fails the
# configure instead of leaving tests or a package out. Call it where the component's targets
# are defined: the imported targets are visible in that folder and below.
function(cpci_component name what)
    cmake_parse_arguments(C "" "" "DEBIAN;FIND_PACKAGE;PKG_CONFIG" ${ARGN})
    set(CPCI_${name} AUTO CACHE STRING
        "Build ${what}: ON, OFF, or AUTO (when its libraries are found)")
    set_property(CACHE CPCI_${name} PROPERTY STRINGS AUTO ON OFF)
    string(TOUPPER "${CPCI_${name}}" choice)
    if(choice STREQUAL "OFF" OR (NOT choice STREQUAL "AUTO" AND NOT CPCI_${name}))
        message(STATUS "${what} is left out (CPCI_${name}=${CPCI_${name}})")
        set(CPCI_${name}_ENABLED FALSE PARENT_SCOPE)
        return()
    endif()

    set(missing)
    foreach(package IN LISTS C_FIND_PACKAGE)
        find_package(${package} QUIET)
        if(NOT ${package}_FOUND)
            list(APPEND missing ${package})
        endif()
    endforeach()
    if(C_PKG_CONFIG)
        find_package(PkgConfig QUIET)
        foreach(module IN LISTS C_PKG_CONFIG)
            if(PKG_CONFIG_FOUND)
                pkg_check_modules(${module} QUIET IMPORTED_TARGET ${module})
            endif()
            if(NOT ${module}_FOUND)
                list(APPEND missing "${module} (pkg-config)")
            endif()
        endforeach()
    endif()

    if(NOT missing)
        set(CPCI_${name}_ENABLED TRUE PARENT_SCOPE)
        return()
    endif()
    list(JOIN missing ", " missing)
    list(JOIN C_DEBIAN " " debian)
    string(TOLOWER "${name}" purpose)
    set(install "install the Debian packages ${debian} (tools/install-deps.sh ${purpose})")
    if(choice STREQUAL "AUTO")
        message(NOTICE "-- ${what} is left out: the configure did not find ${missing}. To build "
            "it, ${install}; -DCPCI_${name}=ON makes this an error, -DCPCI_${name}=OFF leaves it "
            "out without looking.")
        set(CPCI_${name}_ENABLED FALSE PARENT_SCOPE)
    else()
        message(FATAL_ERROR "CPCI_${name}=${CPCI_${name}}, but ${what} cannot be built: the "
            "configure did not find ${missing}; ${install}.")
    endif()
endfunction()
