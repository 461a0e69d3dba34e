# `cmake --install BUILD [--prefix PREFIX]` puts under PREFIX what a program needs to link the
# Brimvale libraries from outside this tree:
#   include/brimvale/...               the headers, by folder as in src/; the include paths are
#                                      include/brimvale and include/brimvale/platform
#   lib/libbrimvale_NAME.a             every library made by brimvale_library() but NOT_INSTALLED
#   lib/brimvale/webkit-extensions/    the web-process extension that serves "mraid.js" to rich
#                                      media; a program copies it into webkit-extensions/ beside
#                                      its executable
#   lib/brimvale/libexec/              the sandboxed media decoder that ad pictures and video are
#                                      decoded in; a program copies it into libexec/ beside its
#                                      executable (the libraries' compiled-in fallback is this
#                                      folder below the prefix the build was configured with, which
#                                      an install with another --prefix does not move)
#   lib/cmake/Brimvale/                find_package(Brimvale CONFIG): Brimvale::NAME for each
#                                      library, Brimvale::ads for all of the ad code,
#                                      Brimvale::web_extension, Brimvale::media_decoder,
#                                      Brimvale_ADHOST_DIR, Brimvale_MEDIA_DECODER and
#                                      brimvale_apparmor_profile()
#   lib/pkgconfig/brimvale.pc          the same for pkg-config (variables webextensiondir,
#                                      adhostdir, mediadecoder)
#   share/brimvale/adhost/             the core page and what else the house-ad host serves; a
#                                      program copies it into adhost/ beside its executable
#   share/brimvale/apparmor/profile.in  the AppArmor profile that lets a program make user
#                                      namespaces where the desktop restricts them (@NAME@: its
#                                      file name, @PROGRAM@: its path)
# A new library is installed by being made with brimvale_library(): nothing to add here.
include(CMakePackageConfigHelpers)

# The folders the install makes are writable by their owner alone, whatever the umask of whoever
# installs (the app refuses a web-process extension in a folder anyone else may write to).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

get_property(brimvale_installed GLOBAL PROPERTY BRIMVALE_INSTALLED_LIBRARIES)
set(brimvale_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Brimvale)

install(TARGETS ${brimvale_installed} EXPORT BrimvaleTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
set_target_properties(brimvale_web_extension PROPERTIES EXPORT_NAME web_extension)
install(TARGETS brimvale_web_extension EXPORT BrimvaleTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/brimvale/webkit-extensions)
# The media decoder: exported, so that a program of the package can copy it beside itself, where
# the libraries look first wherever the package was installed.
set(BRIMVALE_INSTALL_LIBEXECDIR ${CMAKE_INSTALL_LIBDIR}/brimvale/libexec)
get_target_property(brimvale_decoder_name brimvale_media_decoder OUTPUT_NAME)
set_target_properties(brimvale_media_decoder PROPERTIES EXPORT_NAME media_decoder)
install(TARGETS brimvale_media_decoder EXPORT BrimvaleTargets RUNTIME DESTINATION ${BRIMVALE_INSTALL_LIBEXECDIR})

# Each library's headers: every header below its folder, at the same place below include/brimvale.
foreach(library IN LISTS brimvale_installed)
  get_target_property(folder ${library} BRIMVALE_HEADER_DIR)
  if(folder)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/src ${folder})
    # Headers only; the web-process extension's folder has none.
    install(DIRECTORY ${folder}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brimvale/${relative}
            FILES_MATCHING PATTERN "*.h" PATTERN extension EXCLUDE PATTERN child EXCLUDE)
  endif()
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/adhost/ DESTINATION ${CMAKE_INSTALL_DATADIR}/brimvale/adhost)

install(EXPORT BrimvaleTargets NAMESPACE Brimvale:: DESTINATION ${brimvale_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/BrimvaleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/BrimvaleConfig.cmake
  INSTALL_DESTINATION ${brimvale_cmake_dir}
  PATH_VARS CMAKE_INSTALL_DATADIR BRIMVALE_INSTALL_LIBEXECDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/BrimvaleConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/BrimvaleConfig.cmake ${PROJECT_BINARY_DIR}/BrimvaleConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/BrimvaleDependencies.cmake
        DESTINATION ${brimvale_cmake_dir})

# pkg-config: the archives have no order of their own (the request and rendering sides need each
# other), so the linker takes them as one group.
set(brimvale_pc_libs "")
foreach(library IN LISTS brimvale_installed)
  get_target_property(type ${library} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    string(APPEND brimvale_pc_libs " -lbrimvale_${library}")
  endif()
endforeach()
list(JOIN BRIMVALE_PKG_CONFIG_MODULES " " brimvale_pc_requires)
file(RELATIVE_PATH brimvale_pc_up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" brimvale_pc_up "${brimvale_pc_up}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/brimvale.pc.in ${PROJECT_BINARY_DIR}/brimvale.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/brimvale.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The AppArmor profile that lets a program make user namespaces where the desktop restricts them:
# its template, to fill in by hand, and brimvale_apparmor_profile() with it for a program built
# with the package; and the build's own program's.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/apparmor-profile.in DESTINATION ${CMAKE_INSTALL_DATADIR}/brimvale/apparmor
        RENAME profile.in)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/BrimvaleAppArmor.cmake ${CMAKE_CURRENT_LIST_DIR}/apparmor-profile.in
        DESTINATION ${brimvale_cmake_dir})
include(${CMAKE_CURRENT_LIST_DIR}/BrimvaleAppArmor.cmake)
brimvale_apparmor_profile(brimvale)
