# Installed documentation (manual pages, guides, licence) and the Debian packages.
#
# The packages are made by CPack's DEB generator from the install components, so one configure
# and build gives all six and there is no second description of the file lists to keep in
# step with the install rules:
#   component  package        contents
#   runtime    libcpci1       libcpci.so.1 and the runtime services stand-in libpxvrt.so.1
#   dev        libcpci-dev    headers, static libraries, .so links, CMake package, cpci.pc
#   provider   gm-pmx-client  gm_pmx_client (the client library linked in; libpxvrt.so.1 from libcpci1)
#   tools      cpci-tools     cpci-agent
#   python     python3-cpci   the cpci Python package (architecture all) and docs/python.md
#   exec       cpci-exec      cpci-exec (libpxvrt.so.1 from libcpci1), /etc/cpci/exec.toml (a
#                             conffile), /etc/cpci/exec.d/
# `cmake --workflow --preset package` configures with CPCI_DEBIAN_LAYOUT=ON and the /usr
# prefix, builds, and writes the .deb files into build/package.

option(CPCI_DEBIAN_LAYOUT
    "Install the way a Debian package does: compressed manual pages, copyright and changelog per package"
    OFF)
set(CPCI_PACKAGE_MAINTAINER "cpci maintainers <cpci-maintainers@example.org>" CACHE STRING
    "Maintainer named in the Debian packages and their changelog")

set(CPCI_PACKAGE_runtime libcpci${PROJECT_VERSION_MAJOR})
set(CPCI_PACKAGE_dev libcpci-dev)
set(CPCI_PACKAGE_provider gm-pmx-client)
set(CPCI_PACKAGE_tools cpci-tools)
set(CPCI_PACKAGE_python python3-cpci)
set(CPCI_PACKAGE_exec cpci-exec)
set(CPCI_COMPONENTS runtime dev provider tools exec python)
if(NOT TARGET cpci-exec)
    list(REMOVE_ITEM CPCI_COMPONENTS exec)  # no empty package for a program left out
endif()
# cpci-bridge (program, man page, unit, a conffile that starts nothing, examples), when built.
set(CPCI_PACKAGE_bridge cpci-bridge)
if(TARGET cpci-bridge)
    list(APPEND CPCI_COMPONENTS bridge)
endif()

if(CPCI_DEBIAN_LAYOUT AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "CPCI_DEBIAN_LAYOUT needs CMAKE_INSTALL_PREFIX=/usr (the libraries go "
        "to the multiarch directory only then); it is ${CMAKE_INSTALL_PREFIX}")
endif()

# Dates that end up in files (the manual pages, the changelog) come from SOURCE_DATE_EPOCH or
# the last commit (cmake/SourceDateEpoch.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/SourceDateEpoch.cmake)
cpci_source_date_epoch(CPCI_SOURCE_DATE_EPOCH)
if(NOT CPCI_SOURCE_DATE_EPOCH STREQUAL "")
    # string(TIMESTAMP) reads it from the environment (of this configure only).
    set(ENV{SOURCE_DATE_EPOCH} ${CPCI_SOURCE_DATE_EPOCH})
endif()

add_subdirectory(${PROJECT_SOURCE_DIR}/man ${PROJECT_BINARY_DIR}/man)

# cpci-exec's configuration: the main file as shipped (it defines nothing until edited), the
# empty drop-in folder beside it, and the examples beside its guide. The package puts them
# under /etc; a plain install under the prefix's etc/, so that an install into another prefix
# never writes to /etc.
if(CPCI_DEBIAN_LAYOUT)
    set(CPCI_EXEC_CONFDIR /etc/cpci)
    set(CPCI_EXEC_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPCI_PACKAGE_exec})
else()
    set(CPCI_EXEC_CONFDIR ${CMAKE_INSTALL_SYSCONFDIR}/cpci)
    set(CPCI_EXEC_DOCDIR ${CMAKE_INSTALL_DOCDIR})
endif()
if(TARGET cpci-exec)  # not when the build left it out (cmake/Components.cmake)
    file(GLOB CPCI_EXEC_EXAMPLES ${PROJECT_SOURCE_DIR}/examples/exec/*.toml)
    install(FILES ${CPCI_EXEC_EXAMPLES} DESTINATION ${CPCI_EXEC_DOCDIR}/examples COMPONENT exec)
    install(FILES ${PROJECT_SOURCE_DIR}/examples/exec/exec.toml DESTINATION ${CPCI_EXEC_CONFDIR}
        COMPONENT exec)
    install(DIRECTORY DESTINATION ${CPCI_EXEC_CONFDIR}/exec.d COMPONENT exec)
endif()

# cpci-bridge's configuration (it starts no provider until edited), its drop-in folder, its
# systemd unit (not enabled) and its examples; the same folders as cpci-exec's.
if(TARGET cpci-bridge)
    if(CPCI_DEBIAN_LAYOUT)
        set(CPCI_BRIDGE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPCI_PACKAGE_bridge})
        set(CPCI_BRIDGE_UNITDIR /lib/systemd/system)
    else()
        set(CPCI_BRIDGE_DOCDIR ${CMAKE_INSTALL_DOCDIR})
        set(CPCI_BRIDGE_UNITDIR lib/systemd/system)
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/examples/bridge/bridge-default.toml
        DESTINATION ${CPCI_EXEC_CONFDIR} RENAME bridge.toml COMPONENT bridge)
    install(DIRECTORY DESTINATION ${CPCI_EXEC_CONFDIR}/bridge.d COMPONENT bridge)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/bridge/cpci-bridge.service
        DESTINATION ${CPCI_BRIDGE_UNITDIR} COMPONENT bridge)
    file(GLOB CPCI_BRIDGE_EXAMPLES ${PROJECT_SOURCE_DIR}/examples/bridge/*)
    install(FILES ${CPCI_BRIDGE_EXAMPLES} DESTINATION ${CPCI_BRIDGE_DOCDIR}/examples/bridge
        COMPONENT bridge)
endif()

if(NOT CPCI_DEBIAN_LAYOUT)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT dev)
    return()
endif()

# Every package carries the copyright file (which names the licence instead of repeating
# it) and the changelog, compressed without a name or time stamp. The packages are native
# (the version has no Debian revision: upstream and packaging are one), hence changelog.gz.
string(TIMESTAMP CPCI_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
    ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/debian/changelog
    COMMAND_ERROR_IS_FATAL ANY)
foreach(component ${CPCI_COMPONENTS})
    set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPCI_PACKAGE_${component}})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${docdir} COMPONENT ${component})
endforeach()

# The Python package goes where Debian's python3 finds the modules of packages; outside a
# package it is installed with pip from python/ (docs/python.md).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/cpci DESTINATION lib/python3/dist-packages
    COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "py.typed"
    PATTERN "__pycache__" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/docs/python.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPCI_PACKAGE_python} COMPONENT python)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cpci)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${CPCI_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
# The debug information goes into -dbgsym packages (under /usr/lib/debug/.build-id), found by
# a debugger through the build id of each binary; the package preset builds with -g. CPack
# strips each binary after it has copied the debug information out (stripping at install time
# would leave none to copy).
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# cpack stamps the files of a package with SOURCE_DATE_EPOCH when it is set; this file, read by
# cpack when it starts, sets it from the last commit when it is unset (at packaging time, so
# the stamp follows the commit that was built).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/debian/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "
if(\"\$ENV{SOURCE_DATE_EPOCH}\" STREQUAL \"\")
    execute_process(COMMAND git -C [[${PROJECT_SOURCE_DIR}]] log -1 --format=%ct
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND epoch MATCHES \"^[0-9]+$\")
        set(ENV{SOURCE_DATE_EPOCH} \${epoch})
    endif()
endif()
")
set(CPACK_COMPONENTS_ALL ${CPCI_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Run-time dependencies are computed by dpkg-shlibdeps from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# libcpci1's shlibs file makes programs built against it depend on libcpci1 of at least this
# version; its ldconfig trigger refreshes the linker cache. Both written here: CPack's own shlibs
# generation comes without the trigger. CPack still adds a postinst and postrm that call
# ldconfig (it does for every library under /usr/lib); redundant with the trigger, harmless.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/shlibs.in ${PROJECT_BINARY_DIR}/debian/shlibs
    @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${PROJECT_BINARY_DIR}/debian/triggers
    COPYONLY)
set(CPCI_RUNTIME_CONTROL ${PROJECT_BINARY_DIR}/debian/shlibs ${PROJECT_BINARY_DIR}/debian/triggers)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${CPCI_PACKAGE_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CPCI_RUNTIME_CONTROL})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"client library for data providers of the monitoring agent
libcpci is the client interface through which a data provider talks to the
monitoring agent: connection and registration of attribute groups, request
intake, data responses, requests, events, task results and configuration
properties, over one-line XML messages on a loopback TCP connection.
.
This package holds the shared library and the runtime services stand-in
(tracing, environment, locks and sleeping) that providers use outside the
agent.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${CPCI_PACKAGE_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The headers, static libraries and CMake files must match the shared library exactly.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${CPCI_PACKAGE_runtime} (= ${PROJECT_VERSION})")
# The guides in its doc folder run providers under the simulator.
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS ${CPCI_PACKAGE_tools})
set(CPACK_DEBIAN_DEV_DESCRIPTION
"client library for data providers of the monitoring agent (development files)
libcpci is the client interface through which a data provider talks to the
monitoring agent.
.
This package holds what is needed to build a provider: the C header, the
static libraries, the links to the shared libraries, a CMake package
(find_package(cpci)), a pkg-config file, the libcpci(3) manual page and the
guide to writing a provider.")

set(CPACK_DEBIAN_PROVIDER_PACKAGE_NAME ${CPCI_PACKAGE_provider})
set(CPACK_DEBIAN_PROVIDER_PACKAGE_SECTION admin)
# gm_pmx_client loads libpxvrt.so.1, which libcpci1 ships. dpkg-shlibdeps finds the library in
# the build tree but, as no installed package owns it yet, no dependency for it: named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/runtime)
set(CPACK_DEBIAN_PROVIDER_PACKAGE_DEPENDS "${CPCI_PACKAGE_runtime} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PROVIDER_DESCRIPTION
"data provider for the epochs and packet references of an installation
gm_pmx_client is started by the monitoring agent. It registers the attribute
groups Epoch, Epoch_All and Packet_References and answers each collection
request by running the installation's wrapper script and sending the rows of
the cache file the script writes.
.
The client library is linked in; the runtime services come from libpxvrt.so.1
when the program is loaded, so that the agent's runtime can take their place.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${CPCI_PACKAGE_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"agent simulator for trying data providers
cpci-agent plays the monitoring agent for one data provider: it listens on
the loopback interface, starts the provider, prints the registration, sends
the requests given as steps and prints every answer as a table. Its exit
status tells whether the session went as expected, so it also serves in
scripts and continuous integration.")

set(CPACK_DEBIAN_EXEC_PACKAGE_NAME ${CPCI_PACKAGE_exec})
set(CPACK_DEBIAN_EXEC_PACKAGE_SECTION admin)
# Like gm_pmx_client, cpci-exec loads libpxvrt.so.1 from libcpci1.
set(CPACK_DEBIAN_EXEC_PACKAGE_DEPENDS "${CPCI_PACKAGE_runtime} (>= ${PROJECT_VERSION})")
# dpkg keeps an edited /etc/cpci/exec.toml across upgrades and removes it on purge.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/exec.conffiles ${PROJECT_BINARY_DIR}/debian/exec/conffiles
    COPYONLY)
set(CPACK_DEBIAN_EXEC_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/exec/conffiles)
set(CPACK_DEBIAN_EXEC_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_EXEC_DESCRIPTION
"data provider whose tables and tasks are commands named in a configuration
cpci-exec is started by the monitoring agent. Each table of its TOML
configuration (/etc/cpci/exec.toml and /etc/cpci/exec.d/*.toml) becomes an
attribute group whose rows are read from a command's output: fields, CSV,
key=value lines or JSON, with types per column, a time limit that stops the
command's whole process group, an output cap and a cache. Each task maps a
task request to a command.
.
The shipped configuration defines nothing until it is edited; examples are in
/usr/share/doc/cpci-exec/examples.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${CPCI_PACKAGE_python})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
# ctypes loads libcpci.so.1 by name: the package needs the library it was made with.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${CPCI_PACKAGE_runtime} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/python3-cpci/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/python3-cpci/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"data providers for the monitoring agent in Python
The cpci package writes providers for the monitoring agent in Python 3 over
libcpci: the client interface through ctypes, a provider framework (tables,
tasks, events, periodic work, a thread pool and a clean stop) and an agent in
pure Python for the providers' unit tests.")

if(TARGET cpci-bridge)
    set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME ${CPCI_PACKAGE_bridge})
    set(CPACK_DEBIAN_BRIDGE_PACKAGE_SECTION admin)
    # dpkg keeps an edited /etc/cpci/bridge.toml across upgrades and removes it on purge.
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/bridge.conffiles
        ${PROJECT_BINARY_DIR}/debian/bridge/conffiles COPYONLY)
    set(CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/bridge/conffiles)
    set(CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_DEBIAN_BRIDGE_PACKAGE_SUGGESTS "${CPCI_PACKAGE_exec}, prometheus")
    set(CPACK_DEBIAN_BRIDGE_DESCRIPTION
"serves a host's data providers as Prometheus metrics and JSON
cpci-bridge plays the monitoring agent's part for the data providers of its
TOML configuration (/etc/cpci/bridge.toml and /etc/cpci/bridge.d/*.toml):
it runs each in a process group of its own, restarts it with a growing
back-off, collects its tables when Prometheus scrapes (within the scrape's
timeout) and serves them at /metrics in the Prometheus text format or
OpenMetrics, and as JSON. It listens on 127.0.0.1:8493 by default, with TLS
and basic auth from a web configuration file in the exporter toolkit's
format.
.
The shipped configuration starts no provider until it is edited; the systemd
unit is installed but not enabled. Examples are in
/usr/share/doc/cpci-bridge/examples/bridge.")
endif()

include(CPack)

# The examples python.md names, beside it.
install(FILES ${PROJECT_SOURCE_DIR}/examples/python/disk_provider.py
    ${PROJECT_SOURCE_DIR}/examples/python/test_disk_provider.py
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPCI_PACKAGE_python}/examples COMPONENT python)
