# What `cmake --install` (and so the Debian package) puts in place: the two programs.
include(GNUInstallDirs)
install(TARGETS tessavi tessavi-hash-password RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
