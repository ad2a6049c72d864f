# The collecting side of cpci-bridge (configuration, schemas, providers, collections, health)
# and the program.
find_package(tomlplusplus REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)

# The provider's side of the conversation is agent/'s: its decoder with the cap on one message,
# its encoder and its provider launcher.
add_library(cpci_bridge_core STATIC config.cpp schema.cpp collector.cpp wire.cpp supervisor.cpp)
target_include_directories(cpci_bridge_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cpci_bridge_core PUBLIC cpci_agent_protocol cpci_procutil
    tomlplusplus::tomlplusplus nlohmann_json::nlohmann_json Threads::Threads
    PRIVATE cpci_warnings)
# The collector converts each collection once for its health series and the writer
# (families.h): the writers' library when the serving side is built, else its pure sources.
if(TARGET cpci_bridge_writers)
    target_link_libraries(cpci_bridge_core PUBLIC cpci_bridge_writers)
else()
    target_sources(cpci_bridge_core PRIVATE utf8.cpp names.cpp families.cpp)
endif()

# The program needs the serving side (web.cmake); without its libraries it is not built.
if(TARGET cpci_bridge_web)
    add_executable(cpci-bridge main.cpp program_web.cpp)
    target_compile_definitions(cpci-bridge PRIVATE
        CPCI_BRIDGE_VERSION="${PROJECT_VERSION}"
        CPCI_BRIDGE_DEFAULT_CONFIG="/etc/cpci/bridge.toml"
        CPCI_BRIDGE_DEFAULT_LISTEN="127.0.0.1:8493")
    target_link_libraries(cpci-bridge PRIVATE cpci_bridge_core cpci_bridge_web cpci_warnings)
    install(TARGETS cpci-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT bridge)
endif()
