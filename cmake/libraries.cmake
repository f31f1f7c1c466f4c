# The project's libraries, one per folder, in dependency order.
# Each is every .cpp of its folder; see tovu_library in the top CMakeLists.

tovu_library(tovu_base base DEPS OpenSSL::Crypto)
# api: identifiers, checksums, items and the generated schema records
# (TOVU_GENERATED_SOURCES is set by codegen/CMakeLists.txt).
tovu_library(tovu_api api DEPS tovu_base PkgConfig::ISAL EXTRA_SOURCES ${TOVU_GENERATED_SOURCES})
if(TOVU_GENERATED_TARGET)
  add_dependencies(tovu_api ${TOVU_GENERATED_TARGET})
endif()
tovu_library(tovu_logger logger DEPS tovu_base CURL::libcurl)
tovu_library(tovu_nrpc nrpc DEPS tovu_api tovu_logger ${NATS_LIB} OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(tovu_nrpc PUBLIC ${NATS_INCLUDE})
tovu_library(tovu_tools tools DEPS tovu_nrpc tovu_logger nlohmann_json::nlohmann_json yaml-cpp PkgConfig::TOMLPP
             OpenSSL::SSL OpenSSL::Crypto)
tovu_library(tovu_envelope envelope DEPS tovu_tools tovu_api)
tovu_library(tovu_client client DEPS tovu_envelope tovu_tools tovu_nrpc tovu_logger)
# The RPC stubs and the actor-agent handler of api/ are built on the RPC
# runtime and the standard log: a cycle between static libraries, which the
# linker resolves by repeating them.
target_link_libraries(tovu_api PUBLIC tovu_nrpc tovu_logger)
