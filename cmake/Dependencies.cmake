# Every outside library the project links, found once and exposed as targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# The ThreadSanitizer build compiles spdlog into the programs (header-only) so that its writer
# thread's locks and reference counts are instrumented too; against the packaged library the
# hand-over of a logger between threads is invisible and reported as a race.
option(NORVU_SPDLOG_HEADER_ONLY "Compile spdlog into the programs instead of linking its library" OFF)
if(NORVU_SPDLOG_HEADER_ONLY)
  set(NORVU_SPDLOG spdlog::spdlog_header_only)
else()
  set(NORVU_SPDLOG spdlog::spdlog)
endif()
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

# Asio and Beast are compiled once, in net_impl (see cmake/net_impl.cpp), instead of in
# every translation unit that includes them.
add_library(norvu_net STATIC ${CMAKE_CURRENT_LIST_DIR}/net_impl.cpp)
target_compile_definitions(norvu_net PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_BEAST_USE_STD_STRING_VIEW)
target_link_libraries(norvu_net PUBLIC Boost::headers Boost::json Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

if(NORVU_BUILD_DESKTOP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(DBUSMENU_GTK REQUIRED IMPORTED_TARGET dbusmenu-gtk3-0.4)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
  pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
endif()

if(NORVU_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(NORVU_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
