# Install rules and installable packages (`make package`).
#
# Layout, relative to the install prefix (so an install under /usr and an
# archive unpacked into any folder both work; the packaged program looks for
# its pages in <exe_dir>/../share/lumivex):
#   bin/lumivex                      the program and the user tools
#   share/lumivex/web/               the pages, exactly as web/ holds them
#   share/lumivex/atem-dumps/        recorded switcher dumps for lumivex-atem-sim
#   share/applications/lumivex.desktop
#   share/icons/hicolor/NxN/apps/lumivex.png (or share/pixmaps/ for odd sizes)
#
# Windows archives put lumivex.exe with web/ beside it (the program's own
# folder is one of the places it searches). On macOS the build makes
# lumivex.app with the pages in Contents/Resources/web.

include(GNUInstallDirs)

set(LUMIVEX_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(LUMIVEX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(LUMIVEX_USER_TOOLS lumivex-atem-sim lumivex-vmix-sim lumivex-obs-sim lumivex-unit-monitor)

if(NOT LUMIVEX_PACKAGED)
    message(STATUS "Lumivex: LUMIVEX_PACKAGED is OFF; an installed program would "
                   "look for its pages in this source tree")
endif()

if(APPLE)
    set_target_properties(lumivex PROPERTIES
        MACOSX_BUNDLE ON
        OUTPUT_NAME Lumivex
        MACOSX_BUNDLE_BUNDLE_NAME Lumivex
        MACOSX_BUNDLE_GUI_IDENTIFIER com.kelvaro.lumivex
        MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
        MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION})
    # The bundle carries its pages, so a built Lumivex.app runs as it is.
    add_custom_target(lumivex_bundle_web ALL
        COMMAND ${CMAKE_COMMAND} -E make_directory
                "$<TARGET_BUNDLE_CONTENT_DIR:lumivex>/Resources/web"
        COMMAND ${CMAKE_COMMAND} -E copy_directory ${LUMIVEX_WEB_DIR}
                "$<TARGET_BUNDLE_CONTENT_DIR:lumivex>/Resources/web"
        COMMENT "Copying the pages into Lumivex.app"
        VERBATIM)
    add_dependencies(lumivex_bundle_web lumivex)
    install(TARGETS lumivex BUNDLE DESTINATION .)
    set(lumivex_tools_dir ${CMAKE_INSTALL_BINDIR})
elseif(WIN32)
    # The program's icon and version, for Explorer and the Start-menu entry.
    enable_language(RC)
    set(LUMIVEX_ICON ${LUMIVEX_PACKAGING_DIR}/windows/lumivex.ico)
    configure_file(${LUMIVEX_PACKAGING_DIR}/windows/lumivex.rc.in
                   ${PROJECT_BINARY_DIR}/lumivex.rc @ONLY)
    target_sources(lumivex PRIVATE ${PROJECT_BINARY_DIR}/lumivex.rc)
    install(TARGETS lumivex RUNTIME DESTINATION .)
    if(EXISTS ${LUMIVEX_WEB_DIR})
        install(DIRECTORY ${LUMIVEX_WEB_DIR}/ DESTINATION web)
    endif()
    set(lumivex_tools_dir .)
else()
    install(TARGETS lumivex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # web/ is installed as it stands when the package is made, so pages added
    # later need no change here.
    if(EXISTS ${LUMIVEX_WEB_DIR})
        install(DIRECTORY ${LUMIVEX_WEB_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/lumivex/web)
    endif()
    install(FILES ${LUMIVEX_PACKAGING_DIR}/lumivex.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

    # The menu icon is the pages' logo. Icon themes want it filed under its
    # pixel size, which the PNG header tells (width and height at bytes 16..23).
    set(lumivex_logo ${LUMIVEX_WEB_DIR}/logo.png)
    if(EXISTS ${LUMIVEX_WEB_DIR})
        # Re-configure when the logo appears or changes.
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LUMIVEX_WEB_DIR})
    endif()
    if(EXISTS ${lumivex_logo})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lumivex_logo})
        file(READ ${lumivex_logo} lumivex_png_size OFFSET 16 LIMIT 8 HEX)
        string(SUBSTRING "${lumivex_png_size}" 0 8 lumivex_png_w)
        string(SUBSTRING "${lumivex_png_size}" 8 8 lumivex_png_h)
        math(EXPR lumivex_png_w "0x${lumivex_png_w}")
        math(EXPR lumivex_png_h "0x${lumivex_png_h}")
        set(lumivex_theme_sizes 16 22 24 32 48 64 96 128 192 256 512)
        if(lumivex_png_w EQUAL lumivex_png_h AND lumivex_png_w IN_LIST lumivex_theme_sizes)
            install(FILES ${lumivex_logo}
                    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${lumivex_png_w}x${lumivex_png_h}/apps
                    RENAME lumivex.png)
        else()
            install(FILES ${lumivex_logo} DESTINATION ${CMAKE_INSTALL_DATADIR}/pixmaps
                    RENAME lumivex.png)
        endif()
    endif()
    if(EXISTS ${LUMIVEX_WEB_DIR}/logo.svg)
        install(FILES ${LUMIVEX_WEB_DIR}/logo.svg
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
                RENAME lumivex.svg)
    endif()
    set(lumivex_tools_dir ${CMAKE_INSTALL_BINDIR})
endif()

foreach(tool IN LISTS LUMIVEX_USER_TOOLS)
    if(TARGET ${tool})
        install(TARGETS ${tool} RUNTIME DESTINATION ${lumivex_tools_dir})
    endif()
endforeach()

# Real switchers' recorded state dumps, for `lumivex-atem-sim --replay`, with
# their licence.
if(TARGET lumivex-atem-sim AND EXISTS ${PROJECT_SOURCE_DIR}/fixtures/atem)
    if(WIN32)
        set(lumivex_dumps_dir atem-dumps)
    else()
        set(lumivex_dumps_dir ${CMAKE_INSTALL_DATADIR}/lumivex/atem-dumps)
    endif()
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/fixtures/atem/ DESTINATION ${lumivex_dumps_dir})
endif()

# Packages
set(CPACK_PACKAGE_NAME lumivex)
set(CPACK_PACKAGE_VENDOR "KELVARO")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Tally bridge from ATEM switchers to Hollyland wireless intercom units")
set(CPACK_PACKAGE_DESCRIPTION
    "Lumivex learns from an ATEM switcher which camera is on air and which is
cued, and passes this on to Hollyland wireless units by posing as a Videohub
router. Operators use local web pages; show-control systems use a UDP text
port. It counts airtime per camera and writes a PDF report.")
set(CPACK_PACKAGE_CONTACT "KELVARO <lumivex@kelvaro.invalid>")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Lumivex)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES OFF) # keep names and lines for the crash log's trace
set(CPACK_SOURCE_IGNORE_FILES "/build[^/]*/" "/\\\\.git/" "/node_modules/")

if(WIN32)
    set(CPACK_GENERATOR ZIP)
elseif(APPLE)
    set(CPACK_GENERATOR ZIP)
else()
    set(CPACK_GENERATOR DEB TGZ)
endif()

# Debian package: installs under /usr; its dependencies are worked out from
# the shared libraries the binaries link.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

include(CPack)
