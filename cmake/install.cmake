# The shared library's exported entry point, and `cmake --install`: the
# public headers, libcommontracer.so with its versioned SONAME, a CMake
# package (find_package(commontracer) gives the imported target
# commontracer::commontracer) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# GetTraceWriter is compiled into the shared library itself: symbols that come
# from the area archives are never exported (--exclude-libs), so the one
# exported symbol cannot live there.
target_sources(commontracer PRIVATE ${CMAKE_SOURCE_DIR}/trace/export/get_trace_writer.cc)
target_include_directories(commontracer
  PRIVATE ${CMAKE_SOURCE_DIR}
  INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The client headers need C++17 (inline variables).
target_compile_features(commontracer INTERFACE cxx_std_17)

# Tests that build clients against the installed tree need the library.
if(TARGET trace_tests)
  add_dependencies(trace_tests commontracer)
endif()

install(TARGETS commontracer EXPORT commontracerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/commontracer
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(_ct_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/commontracer)
install(EXPORT commontracerTargets
  NAMESPACE commontracer::
  FILE commontracerTargets.cmake
  DESTINATION ${_ct_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/commontracerConfig.cmake.in
  ${CMAKE_BINARY_DIR}/commontracerConfig.cmake
  INSTALL_DESTINATION ${_ct_cmake_dir})
# The version file refuses clients of another pointer size; a 32-bit build
# gets -m32 from the compile options, after CMake measured the pointer.
set(_ct_saved_void_p ${CMAKE_SIZEOF_VOID_P})
if(CT_M32)
  set(CMAKE_SIZEOF_VOID_P 4)
endif()
write_basic_package_version_file(${CMAKE_BINARY_DIR}/commontracerConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
set(CMAKE_SIZEOF_VOID_P ${_ct_saved_void_p})
install(FILES
  ${CMAKE_BINARY_DIR}/commontracerConfig.cmake
  ${CMAKE_BINARY_DIR}/commontracerConfigVersion.cmake
  DESTINATION ${_ct_cmake_dir})

# pkg-config: the prefix is found from the file's own place, so the tree
# works wherever `cmake --install --prefix` put it.
file(RELATIVE_PATH CT_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${CMAKE_SOURCE_DIR}/cmake/commontracer.pc.in ${CMAKE_BINARY_DIR}/commontracer.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/commontracer.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The command-line tools, the man pages (man/<name>.<section>, installed
# compressed as Debian wants them) and the bash completions.
get_property(_ct_tools GLOBAL PROPERTY CT_TOOLS)
if(_ct_tools)
  install(TARGETS ${_ct_tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
find_program(CT_GZIP gzip REQUIRED)
file(GLOB _ct_man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-8])
set(_ct_man_outputs)
foreach(page ${_ct_man_pages})
  get_filename_component(_name ${page} NAME)
  string(REGEX REPLACE ".*\\.([1-8])$" "\\1" _section ${_name})
  set(_out ${CMAKE_BINARY_DIR}/man/${_name}.gz)
  # -n: no name or time stamp in the archive, so builds are reproducible.
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CT_GZIP} -9nc ${page} > ${_out}
    DEPENDS ${page})
  list(APPEND _ct_man_outputs ${_out})
  install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${_ct_man_outputs})
file(GLOB _ct_completions CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/completions/*)
install(FILES ${_ct_completions} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# The forwarder's systemd unit (below the prefix: /usr/lib/systemd/system).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tracefwd.service DESTINATION lib/systemd/system)

include(cmake/package.cmake)
