# Every third-party library the project links, found once. scripts/packages/*.txt installs them.
# What the libraries themselves link:
include(${CMAKE_CURRENT_LIST_DIR}/BrimvaleDependencies.cmake)
# What only the tests and benchmarks link:
find_package(GTest REQUIRED)
if(BRIMVALE_BENCH)
  find_package(benchmark REQUIRED)
endif()
# Real pointer and key input through the X server, for tests of what a covered window receives.
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET GLOBAL xtst x11)
