# Every third-party library, found the way that works on Debian 12.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
# ACE_SSL's .pc names an include directory that does not exist, so no IMPORTED_TARGET.
pkg_check_modules(ACE_SSL REQUIRED ACE_SSL)
if(NOT TARGET ace_ssl)
  add_library(ace_ssl INTERFACE)
  target_link_libraries(ace_ssl INTERFACE ${ACE_SSL_LINK_LIBRARIES})
endif()
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
find_package(OpenSSL 3.0 REQUIRED)
find_package(BZip2 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(Threads REQUIRED)
# Its bencode reader parses torrent metainfo.
find_package(LibtorrentRasterbar 2.0 REQUIRED)
find_package(CURL REQUIRED)

if(TBX_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TBX_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The ORB of the client interface and its IDL compiler. libomniCodeSets4 only
# registers code sets from static constructors, so --as-needed would drop it.
pkg_check_modules(OMNIORB REQUIRED IMPORTED_TARGET omniORB4)
find_library(OMNICODESETS omniCodeSets4 REQUIRED)
find_program(OMNIIDL omniidl REQUIRED)
