# `make package`: one .deb of the two programs and what packaging/ installs, made by CPack
# (build-release/talviq_<version>_<arch>.deb). Configure with -DCMAKE_INSTALL_PREFIX=/usr, as
# `make package` does: the user unit names the daemon by its installed path.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talviq)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TALVIQ_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "bridge between kelo training devices and the training web page")
# The summary above is the synopsis line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Talviq links up to twelve kelo training devices over Bluetooth LE, through
BlueZ, and relays their touches and battery reports to the training web page
over a WebSocket on the loopback interface. It also watches a SwitchBot motion
sensor through the SwitchBot Cloud API and serves its state over HTTP.
.
The package holds the control panel (talviq-gui), a Qt window that runs the
bridge, and the same bridge without a window (talviq-daemon) with a systemd
user unit that starts it with the user's session.")

# What the programs link is found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What they load at run time is declared here, where no tool can see it:
set(talviq_depends
    # the SwitchBot cloud client dlopen()s libcurl.so.4 and needs CURLOPT_PROTOCOLS_STR (7.85)
    "libcurl4 (>= 7.85.0)"
    # request signing dlopen()s libcrypto.so.3 for EVP_Q_mac, new in OpenSSL 3.0
    "libssl3 (>= 3.0.0)"
    # the release build packs its relative relocations (DT_RELR), which glibc reads from 2.36
    # on; dpkg-shlibdeps sees the versions of symbols only, and gives 2.34
    "libc6 (>= 2.36)")
set(talviq_recommends
    # BlueZ is the link to the devices; without it the bridge and the motion sensor still
    # work, and the log says that Bluetooth is missing.
    "bluez"
    # The SwitchBot Cloud API is reached over HTTPS, checked against the system's CAs.
    "ca-certificates"
    # The panel's texts are Japanese, and its buttons and rows carry emoji (🔵 🔋 🌐).
    "fonts-noto-cjk"
    "fonts-noto-color-emoji"
    # The power-off buttons' ⏻: of Debian's fonts only Noto Sans Symbols2 draws it.
    "fonts-noto-core"
    # Qt's xcb platform dlopen()s libXcursor for the desktop's cursor theme, and falls back to
    # the X server's plain cursors without it. Every Qt plugin the panel loads (xcb, compose) is
    # in libqt6gui6, which the panel links.
    "libxcursor1")
list(JOIN talviq_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
list(JOIN talviq_recommends ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)

include(CPack)
