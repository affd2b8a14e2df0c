find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The zip codecs libzip is built without here (Zstandard, xz).
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
find_package(OnnxRuntime REQUIRED)
# Desktop services: the system OCR (tesseract), images and dialogs (GTK 3, gdk-pixbuf).
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
# The desktop shell's web views, and desktop notifications.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
# faiss links OpenMP; its package file expects the target to exist. The fuzz targets need neither.
if(NOT ORBITANE_FUZZ)
  find_package(OpenMP REQUIRED)
  find_package(faiss REQUIRED)
endif()
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-randr xcb-shm xcb-xtest xcb-xfixes)
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(PNG REQUIRED)

# One target carrying the libraries every subsystem may use.
add_library(orbitane_thirdparty INTERFACE)
target_compile_definitions(orbitane_thirdparty INTERFACE
  SPDLOG_FMT_EXTERNAL CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT
  BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(orbitane_thirdparty INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog Boost::headers Threads::Threads
  CURL::libcurl SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  PkgConfig::UTF8PROC PkgConfig::ONIG PkgConfig::LIBZIP PkgConfig::ZSTD PkgConfig::LZMA PkgConfig::LIBARCHIVE
  PkgConfig::HTTPLIB PkgConfig::ICU PkgConfig::XCB PNG::PNG)
