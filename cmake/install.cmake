# cmake --install: the library (caravel_core with the virtual PC it runs on),
# its headers under include/caravel, the programs, the exec: line's preload
# library, the man pages, a CMake package (find_package(Caravel), target
# Caravel::caravel) and a pkg-config file (caravel.pc).
include(CMakePackageConfigHelpers)

set(CARAVEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Caravel)
set(CARAVEL_INSTALL_HEADERS ${CMAKE_INSTALL_INCLUDEDIR}/caravel)

# A program built against an installed sanitizer build links the sanitizer's
# runtime too.
set(CARAVEL_CONSUMER_LINK_FLAGS "")
if(CARAVEL_SANITIZE STREQUAL "address")
  set(CARAVEL_CONSUMER_LINK_FLAGS -fsanitize=address,undefined)
elseif(CARAVEL_SANITIZE STREQUAL "thread")
  set(CARAVEL_CONSUMER_LINK_FLAGS -fsanitize=thread)
endif()
if(CARAVEL_CONSUMER_LINK_FLAGS)
  target_link_options(caravel_core INTERFACE $<INSTALL_INTERFACE:${CARAVEL_CONSUMER_LINK_FLAGS}>)
endif()

set_target_properties(caravel_core PROPERTIES EXPORT_NAME caravel)
set_target_properties(caravel_vpc PROPERTIES EXPORT_NAME vpc)
install(TARGETS caravel_core caravel_vpc EXPORT CaravelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS caravel_pty_shim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT CaravelTargets NAMESPACE Caravel:: DESTINATION ${CARAVEL_INSTALL_CMAKEDIR})

# Headers keep their folders: consumers include <caravel.h> or "port/port.h".
install(FILES include/caravel.h DESTINATION ${CARAVEL_INSTALL_HEADERS})
foreach(folder platform port chario uart modem xfer ${CARAVEL_ENGINE_FOLDERS})
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${folder})
    install(DIRECTORY ${folder} DESTINATION ${CARAVEL_INSTALL_HEADERS} FILES_MATCHING PATTERN "*.h")
  endif()
endforeach()
# What a program needs to boot the machine and plug in a line.
install(FILES vpc/machine/machine.h DESTINATION ${CARAVEL_INSTALL_HEADERS}/vpc/machine)
install(FILES vpc/lines/backend.h DESTINATION ${CARAVEL_INSTALL_HEADERS}/vpc/lines)

configure_package_config_file(cmake/CaravelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/CaravelConfig.cmake INSTALL_DESTINATION ${CARAVEL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/CaravelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/CaravelConfig.cmake ${CMAKE_BINARY_DIR}/CaravelConfigVersion.cmake
        DESTINATION ${CARAVEL_INSTALL_CMAKEDIR})

# caravel.pc finds its prefix from where it lies, so an install moved with
# --prefix or DESTDIR still works.
file(RELATIVE_PATH CARAVEL_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" CARAVEL_PC_TO_PREFIX "${CARAVEL_PC_TO_PREFIX}")
string(JOIN " " CARAVEL_PC_LINK_FLAGS ${CARAVEL_CONSUMER_LINK_FLAGS})
configure_file(cmake/caravel.pc.in ${CMAKE_BINARY_DIR}/caravel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/caravel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

file(GLOB CARAVEL_MAN_PAGES ${CMAKE_SOURCE_DIR}/docs/man/*.1)
install(FILES ${CARAVEL_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
