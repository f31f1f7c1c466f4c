# The project's libraries, one per folder, in dependency order.
# Each is every .cpp of its folder; see tovu_library in the top CMakeLists.
# The generated schema records (TOVU_GENERATED_<LIB>_SOURCES, set by
# codegen/CMakeLists.txt) go into the library of their folder.

tovu_library(tovu_base base DEPS OpenSSL::Crypto)
# record: the runtime of every generated record (the record interface, wire
# helpers, JSON writer, registry) and the value types the records hold.
tovu_library(tovu_record record DEPS tovu_base PkgConfig::ISAL)
tovu_library(tovu_logger logger DEPS tovu_base CURL::libcurl)
# nrpc: the NATS layer, the RPC conventions and their schema's records.
tovu_library(tovu_nrpc nrpc DEPS tovu_record tovu_logger ${NATS_LIB} OpenSSL::SSL OpenSSL::Crypto
             EXTRA_SOURCES ${TOVU_GENERATED_NRPC_SOURCES})
target_include_directories(tovu_nrpc PUBLIC ${NATS_INCLUDE})
# The kernel's TCP header, which clashes with the C library's, in a file of
# its own.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/nrpc/tcp_path.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUDE ON)
# The NATS layer's stand-in for OpenSSL's SSL_CTX_set_default_verify_paths
# (nrpc/tls_trust.h) must be in the program's dynamic symbol table, where the
# NATS client's call finds it before OpenSSL's.
target_link_options(tovu_nrpc INTERFACE "LINKER:--export-dynamic-symbol=SSL_CTX_set_default_verify_paths")
# api: the bus schema's records, the bus service clients, the actor-agent
# request handler.
tovu_library(tovu_api api DEPS tovu_nrpc tovu_record tovu_logger EXTRA_SOURCES ${TOVU_GENERATED_API_SOURCES})
# api/control: the control schema's records, the control service clients
# and their aggregate.
tovu_library(tovu_api_control api/control DEPS tovu_api EXTRA_SOURCES ${TOVU_GENERATED_API_CONTROL_SOURCES})
if(TOVU_GENERATED_TARGET)
  add_dependencies(tovu_nrpc ${TOVU_GENERATED_TARGET})
  add_dependencies(tovu_api ${TOVU_GENERATED_TARGET})
  add_dependencies(tovu_api_control ${TOVU_GENERATED_TARGET})
endif()
tovu_library(tovu_tools tools DEPS tovu_api tovu_nrpc tovu_logger nlohmann_json::nlohmann_json yaml-cpp
             PkgConfig::TOMLPP OpenSSL::SSL OpenSSL::Crypto)
tovu_library(tovu_envelope envelope DEPS tovu_tools tovu_api)
tovu_library(tovu_client client DEPS tovu_envelope tovu_tools tovu_api_control tovu_nrpc tovu_logger)
# The build's commit identifier, fixed when the build is configured: the
# checked-out commit when the source folder is the top of a git checkout,
# else "unknown".
set(TOVU_BUILD_COMMIT unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE git_top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_top_rc ERROR_QUIET)
  if(git_top_rc EQUAL 0)
    file(REAL_PATH "${git_top}" git_top)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" src_top)
  endif()
  if(git_top_rc EQUAL 0 AND git_top STREQUAL src_top)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_head OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_head_rc ERROR_QUIET)
    if(git_head_rc EQUAL 0 AND git_head MATCHES "^[0-9a-f]+$")
      set(TOVU_BUILD_COMMIT ${git_head})
    endif()
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/version/commit.h.in ${PROJECT_BINARY_DIR}/gen/version/commit.h @ONLY)

# demo: the demonstration actor services.
tovu_library(tovu_demo demo DEPS tovu_client)

# The command line and the program.
tovu_library(tovu_cmd cmd DEPS tovu_client CLI11::CLI11)
tovu_library(tovu_version version DEPS tovu_cmd)
add_executable(tovu-client ${PROJECT_SOURCE_DIR}/cmd/tovu-client/main.cpp)
target_link_libraries(tovu-client PRIVATE tovu_version tovu_cmd tovu_demo tovu_client tovu_api_control)
