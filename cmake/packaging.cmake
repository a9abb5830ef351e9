# Installation and the Debian package (cpack -G DEB in the build folder): the provider in /usr/bin, its
# systemd user unit, the README and the licence notice. Only the product is installed; the test programs,
# fakes and tools stay in the build folder.
include(GNUInstallDirs)

install(TARGETS tessaryn-provider RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT provider)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tessaryn-provider.service DESTINATION lib/systemd/user COMPONENT provider)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tessaryn-provider COMPONENT provider)
if(EXISTS ${CMAKE_SOURCE_DIR}/LICENSE)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tessaryn-provider COMPONENT provider)
endif()

set(CPACK_PACKAGE_NAME tessaryn-provider)
set(CPACK_PACKAGE_VENDOR "Tessaryn")
set(CPACK_PACKAGE_CONTACT "Tessaryn Provider developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Contribute a GPU to the Tessaryn AI-compute network")
set(CPACK_PACKAGE_DESCRIPTION "A service that lets a PC owner contribute a Vulkan GPU to the Tessaryn network through a private control panel on loopback. It downloads and verifies the pinned llama.cpp runtime (or uses one the user has) and serves as a provider in shared, individual or collective mode.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL provider)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries' packages come from dpkg-shlibdeps; the runtime needs a Vulkan loader and driver.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libvulkan1, mesa-vulkan-drivers, xdg-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)
