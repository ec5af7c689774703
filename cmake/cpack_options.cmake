# Read by cpack: each package's description starts with its own summary line, and CPack puts the
# common summary first unless it is left at its default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
