# The third-party libraries the Brimvale libraries link, found once. Used by the build
# (cmake/Dependencies.cmake) and, installed beside BrimvaleConfig.cmake, by a program that links
# the installed libraries: the static archives leave these to the program's link.
# scripts/packages/*.txt installs them. BRIMVALE_PKG_CONFIG_MODULES names the same libraries for
# the pkg-config file (cmake/Install.cmake).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
set(BRIMVALE_PKG_CONFIG_MODULES zlib libcrypto libcurl sqlite3 nlohmann_json icu-uc icu-i18n)

# brimvale_pkg_modules(PREFIX module ...): the imported target PkgConfig::PREFIX.
macro(brimvale_pkg_modules prefix)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  list(APPEND BRIMVALE_PKG_CONFIG_MODULES ${ARGN})
endmacro()
brimvale_pkg_modules(GLIB glib-2.0 gobject-2.0 gio-2.0)
brimvale_pkg_modules(PLIST libplist-2.0)
brimvale_pkg_modules(GTK gtk+-3.0)
brimvale_pkg_modules(WEBKIT webkit2gtk-4.1)
brimvale_pkg_modules(GSTREAMER gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-audio-1.0)
brimvale_pkg_modules(THRIFT thrift)
# The media decoders' system-call filter.
brimvale_pkg_modules(SECCOMP libseccomp)
