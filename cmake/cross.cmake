# Included by the cross toolchain files right after project(mkfatimg): the
# build host's header-only Boost and Debian's GoogleTest sources, built for
# the target, stand in for libraries the target's root does not have.

# Boost is used for its headers alone. They come from the build host's
# /usr/include through a directory that holds nothing else, so that the
# target's own C library headers are the ones found.
set(mkfatimg_boostdir "${CMAKE_BINARY_DIR}/boost-headers")
if(NOT EXISTS "${mkfatimg_boostdir}/boost")
  file(MAKE_DIRECTORY "${mkfatimg_boostdir}")
  file(CREATE_LINK /usr/include/boost "${mkfatimg_boostdir}/boost" SYMBOLIC)
endif()
set(Boost_INCLUDE_DIR "${mkfatimg_boostdir}" CACHE PATH "Boost headers for the target")
set(Boost_NO_BOOST_CMAKE ON)

# GoogleTest from source (libgtest-dev's /usr/src/googletest), built only
# for the targets that need it. find_package(GTest) then finds the
# GTest::gtest and GTest::gtest_main targets this defines.
set(MKFATIMG_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built for the target")
if(EXISTS "${MKFATIMG_GTEST_SOURCE}/CMakeLists.txt" AND NOT TARGET GTest::gtest)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory("${MKFATIMG_GTEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  file(WRITE "${CMAKE_BINARY_DIR}/gtest-config/GTestConfig.cmake"
       "# GTest::gtest and GTest::gtest_main come from the source build in googletest/.\n")
  set(GTest_DIR "${CMAKE_BINARY_DIR}/gtest-config" CACHE PATH "" FORCE)
endif()
