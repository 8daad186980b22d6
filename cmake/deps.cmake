# Third-party packages, all from Debian (see scripts/setup).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt 9 CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark CONFIG)
pkg_check_modules(NUMA REQUIRED IMPORTED_TARGET numa)

# Debian's interpreter, never a pyenv one that may come first on PATH.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Debian python used for embedding")
# Standalone Asio is header-only; its coroutine support needs nothing more.
add_library(nimbra_asio INTERFACE)
target_compile_definitions(nimbra_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(nimbra_asio INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio turns co_await on for clang only with <experimental/coroutine>;
  # libstdc++ has the standard <coroutine>.
  target_compile_definitions(nimbra_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()

# gRPC and protobuf (nimbra_proto). Debian ships no protobuf CMake config, so
# protobuf comes through CMake's FindProtobuf (protobuf_generate()); gRPC's own
# config needs protobuf-compiler-grpc for its plugin targets.
find_package(Protobuf 3.21 REQUIRED)
find_package(gRPC 1.51 CONFIG REQUIRED)

# io_uring (the SSD cache tier's I/O threads).
pkg_check_modules(URING REQUIRED IMPORTED_TARGET liburing)

# The HTTP admin server (nimbra_server): cpp-httplib is a compiled library
# whose CPPHTTPLIB_* defines are part of its ABI, so its pkg-config cflags must
# be used; nlohmann-json is header-only.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)

# jemalloc: the server process's allocator (not with sanitizers, which bring their own).
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
