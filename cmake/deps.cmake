# Every outside library, found once, as imported targets named morvane_dep::<name>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(BLKID REQUIRED IMPORTED_TARGET blkid)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBTIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp libwebpmux libwebpdemux)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_library(GIF_LIBRARY gif REQUIRED)
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

add_library(morvane_dep_gif INTERFACE)
target_link_libraries(morvane_dep_gif INTERFACE ${GIF_LIBRARY})

# Debian builds cpp-httplib as a shared library whose header only declares;
# its pkg-config flags carry the OpenSSL, zlib and brotli switches that the
# library was built with, which every user of the header must share.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(morvane_dep_httplib INTERFACE)
target_link_libraries(morvane_dep_httplib INTERFACE PkgConfig::CPP_HTTPLIB Threads::Threads)

add_library(morvane_dep_blake3 STATIC IMPORTED GLOBAL)
set_target_properties(morvane_dep_blake3 PROPERTIES
  IMPORTED_LOCATION "${MORVANE_DEPS_DIR}/blake3/lib/libblake3.a"
  INTERFACE_INCLUDE_DIRECTORIES "${MORVANE_DEPS_DIR}/blake3/include")

add_library(morvane_dep_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(morvane_dep_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${MORVANE_DEPS_DIR}/onnxruntime/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${MORVANE_DEPS_DIR}/onnxruntime/include")
