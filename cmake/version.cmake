# The release number, from project(): a generated header velliq_version.h
# (VELLIQ_VERSION_STRING and its parts) for the tools' --version. Link the
# interface target velliq_version to get it on the include path.
configure_file(${CMAKE_CURRENT_LIST_DIR}/velliq_version.h.in
               ${PROJECT_BINARY_DIR}/generated/include/velliq_version.h @ONLY)
add_library(velliq_version INTERFACE)
target_include_directories(velliq_version INTERFACE ${PROJECT_BINARY_DIR}/generated/include)
