# The sources of the two libraries the image is built from, as tools/setup
# fetched them into deps/: for the image and for the host tests.
set(LIBFDT_SOURCES
    ${DEPS_DIR}/libfdt/fdt.c
    ${DEPS_DIR}/libfdt/fdt_ro.c
    ${DEPS_DIR}/libfdt/fdt_rw.c
    ${DEPS_DIR}/libfdt/fdt_sw.c
    ${DEPS_DIR}/libfdt/fdt_wip.c
    ${DEPS_DIR}/libfdt/fdt_empty_tree.c)
set(XZ_SOURCES
    ${DEPS_DIR}/xz/xz_dec_stream.c
    ${DEPS_DIR}/xz/xz_dec_lzma2.c
    ${DEPS_DIR}/xz/xz_dec_bcj.c)
