# Files the program reads at run time. They are found beside the program (config/resources.hpp):
# below <prefix>/share/drovanel once installed, below <build>/share/drovanel for a program run from
# the build tree, where each folder is copied as it is installed. Never a path into the source tree:
# an installed program has none.
include(GNUInstallDirs)
set(DROVANEL_BUILD_RESOURCE_DIR "${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_DATADIR}/drovanel")
set(DROVANEL_RESOURCE_INSTALL_SUBDIR "${CMAKE_INSTALL_DATADIR}/drovanel")

# drovanel_resources(<folder> [<folder below the resource root>])
#
# Copies every file below <folder> into the build's resource root and installs them with the
# program, keeping their permissions (the scripts run as they are).
function(drovanel_resources source)
  set(build_folder "${DROVANEL_BUILD_RESOURCE_DIR}")
  set(install_folder "${DROVANEL_RESOURCE_INSTALL_SUBDIR}")
  if(ARGC GREATER 1)
    string(APPEND build_folder "/${ARGV1}")
    string(APPEND install_folder "/${ARGV1}")
  endif()
  # A developer's local control-plane build (scripts/run.sh) names its image here for the program of
  # any preset; a test program names the tests' own at its start (test_support/control_plane.hpp).
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${source}" "${source}/*")
  foreach(file ${files})
    configure_file("${source}/${file}" "${build_folder}/${file}" COPYONLY)
  endforeach()
  # A developer's local control-plane build names its image in the build tree only: never installed.
  install(DIRECTORY "${source}/" DESTINATION "${install_folder}" USE_SOURCE_PERMISSIONS
    PATTERN "control_plane_local_tag.txt" EXCLUDE)
endfunction()
