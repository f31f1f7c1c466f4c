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
tovu_library(tovu_client client DEPS tovu_envelope tovu_tools tovu_nrpc tovu_logger)
# demo: the demonstration actor services.
tovu_library(tovu_demo demo DEPS tovu_client)
