# brimvale_apparmor_profile(TARGET): writes apparmor/NAME in the current build folder, NAME being
# the program's file name: the AppArmor profile, named after the program, that lets it make user
# namespaces where the desktop restricts them, for the program where the build puts it (the
# README says how to load it, and how to write one for an installed program by hand).
set_property(GLOBAL PROPERTY BRIMVALE_APPARMOR_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/apparmor-profile.in)

function(brimvale_apparmor_profile target)
  get_property(template GLOBAL PROPERTY BRIMVALE_APPARMOR_TEMPLATE)
  file(READ ${template} profile)
  string(REPLACE "@NAME@" "$<TARGET_FILE_NAME:${target}>" profile "${profile}")
  string(REPLACE "@PROGRAM@" "$<TARGET_FILE:${target}>" profile "${profile}")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/apparmor/$<TARGET_FILE_NAME:${target}> CONTENT "${profile}")
endfunction()
