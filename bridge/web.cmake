# cpci-bridge's serving side: metric names and families (names, families), the exposition and
# JSON writers (exposition, api_json), the web configuration file and its basic auth
# (web_config, basic_auth), the HTTP server (http_server, gzip) with its further routes
# (extra_routes: events through event_hub, probe, reload, the landing page), and the pure
# landing page and textfile writers. All in one static library, cpci_bridge_web, that the
# program links; the writers also on their own
# (cpci_bridge_writers) for the fuzz targets and benchmarks that need no HTTP.
#
# Built only when its Debian libraries are present; otherwise the configure says which are
# missing and the bridge is left out (CPCI_BRIDGE_WEB is then OFF).
find_package(PkgConfig QUIET)
find_package(nlohmann_json QUIET)
find_package(yaml-cpp QUIET)
find_package(ZLIB QUIET)
find_library(CPCI_CRYPT_LIBRARY crypt)
find_path(CPCI_CRYPT_INCLUDE_DIR crypt.h)
set(cpci_bridge_missing)
if(PkgConfig_FOUND)
    pkg_check_modules(MHD IMPORTED_TARGET libmicrohttpd)
    pkg_check_modules(GNUTLS IMPORTED_TARGET gnutls)
endif()
if(NOT MHD_FOUND)
    list(APPEND cpci_bridge_missing libmicrohttpd-dev)
endif()
if(NOT GNUTLS_FOUND)
    list(APPEND cpci_bridge_missing libgnutls28-dev)
endif()
if(NOT nlohmann_json_FOUND)
    list(APPEND cpci_bridge_missing nlohmann-json3-dev)
endif()
if(NOT yaml-cpp_FOUND)
    list(APPEND cpci_bridge_missing libyaml-cpp-dev)
endif()
if(NOT ZLIB_FOUND)
    list(APPEND cpci_bridge_missing zlib1g-dev)
endif()
if(NOT CPCI_CRYPT_LIBRARY OR NOT CPCI_CRYPT_INCLUDE_DIR)
    list(APPEND cpci_bridge_missing libcrypt-dev)
endif()
if(cpci_bridge_missing)
    list(JOIN cpci_bridge_missing " " cpci_bridge_missing_text)
    message(WARNING "cpci-bridge is not built: its HTTP side needs the Debian packages "
        "${cpci_bridge_missing_text} (tools/install-deps.sh build installs them)")
    set(CPCI_BRIDGE_WEB OFF CACHE INTERNAL "Whether the bridge's serving side is built")
    return()
endif()
set(CPCI_BRIDGE_WEB ON CACHE INTERNAL "Whether the bridge's serving side is built")

# The pure parts: names, families, the writers. Also compiled by the fuzz targets.
set(CPCI_BRIDGE_WRITER_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/utf8.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/names.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/families.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/exposition.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/api_json.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/landing_page.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/textfile.cpp
    CACHE INTERNAL "The bridge's writer sources")
add_library(cpci_bridge_writers STATIC ${CPCI_BRIDGE_WRITER_SOURCES})
target_include_directories(cpci_bridge_writers PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cpci_bridge_writers PUBLIC nlohmann_json::nlohmann_json
    PRIVATE cpci_warnings)

# The web configuration, basic auth, gzip, the routes and the HTTP server.
add_library(cpci_bridge_web STATIC web_config.cpp basic_auth.cpp gzip.cpp web_routes.cpp
    http_server.cpp event_hub.cpp extra_routes.cpp)
target_include_directories(cpci_bridge_web PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
    PRIVATE ${CPCI_CRYPT_INCLUDE_DIR})
target_link_libraries(cpci_bridge_web PUBLIC cpci_bridge_writers cpci_procutil
    PRIVATE PkgConfig::MHD PkgConfig::GNUTLS yaml-cpp ZLIB::ZLIB ${CPCI_CRYPT_LIBRARY}
    cpci_warnings)
