# What `cmake --install` puts under the prefix: the SDK's libraries with their headers under
# include/ulka/<folder>, the programs, a CMake package (find_package(ulka CONFIG) gives ulka::sdk,
# ulka::platform_linux, ...) and a pkg-config file (ulka.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# In link order: each library needs only those after it.
set(ulka_installed_libraries ulka_platform_linux ulka_sdk ulka_sensing ulka_payload ulka_flight ulka_health
    ulka_kiv ulka_vehicle ulka_link)
set(ulka_installed_programs ulka-config-tool ulka-sim ulka-sample-hms ulka-sample-flight ulka-sample-waypoint-v2
    ulka-sample-gimbal ulka-sample-camera-sync ulka-sample-camera-async)

set(ulka_pc_libs "")
set(ulka_pc_cflags "-I\${includedir}/ulka")
foreach(lib ${ulka_installed_libraries})
  if(TARGET ${lib})
    install(TARGETS ${lib} EXPORT ulkaTargets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ulka)
    get_target_property(dir ${lib} SOURCE_DIR)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    # The folder's public headers only; what its internal/ holds stays with the library's sources.
    file(GLOB headers ${dir}/*.h)
    install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ulka/${folder})
    string(APPEND ulka_pc_libs " -l${lib}")
  endif()
endforeach()
install(TARGETS ulka_sanitize EXPORT ulkaTargets)
install(FILES ${PROJECT_BINARY_DIR}/generated/ulka/ulka_version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ulka/ulka)

foreach(program ${ulka_installed_programs})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(ulka_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ulka)
install(EXPORT ulkaTargets NAMESPACE ulka:: DESTINATION ${ulka_cmake_dir} FILE ulkaTargets.cmake)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ulkaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ulkaConfig.cmake INSTALL_DESTINATION ${ulka_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ulkaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ulkaConfig.cmake ${PROJECT_BINARY_DIR}/ulkaConfigVersion.cmake
  DESTINATION ${ulka_cmake_dir})

# pkg-config: static libraries, so the libraries they need are named too.
get_target_property(ulka_sensing_defs ulka_sensing INTERFACE_COMPILE_DEFINITIONS)
foreach(def ${ulka_sensing_defs})
  string(APPEND ulka_pc_cflags " -D${def}")
endforeach()
set(ulka_pc_sanitize "")
if(ULKA_SANITIZE)
  set(ulka_pc_sanitize "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined")
elseif(ULKA_TSAN)
  set(ulka_pc_sanitize "-fsanitize=thread -fno-omit-frame-pointer")
endif()
# Relative to the file itself, so the package works wherever `cmake --install --prefix` puts it.
file(RELATIVE_PATH ulka_pc_up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ulka.pc.in ${PROJECT_BINARY_DIR}/ulka.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ulka.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
