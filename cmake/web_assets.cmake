# The web pages built into the program. At every build, cmake/pack_web_assets.cmake takes the web
# build's output (web/dist, when it holds an index.html) or else the minimal pages in
# src/assets_fallback, compresses each file with brotli and writes the index source that
# `corvane::assets::index()` comes from. The index source changes only when a file does, so an
# unchanged tree rebuilds nothing.
#
#   corvane_embed_web_assets(<target>)
include_guard(GLOBAL)

find_program(CORVANE_BROTLI brotli REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

function(corvane_embed_web_assets target)
  set(out_dir "${CMAKE_BINARY_DIR}/web-assets")
  set(index_source "${out_dir}/assets_index.cpp")
  add_custom_target(corvane_web_assets
    COMMAND ${CMAKE_COMMAND}
      -DDIST_DIR=${CMAKE_SOURCE_DIR}/web/dist
      -DFALLBACK_DIR=${CMAKE_SOURCE_DIR}/src/assets_fallback
      -DOUT_DIR=${out_dir}
      -DBROTLI=${CORVANE_BROTLI}
      -P ${CMAKE_SOURCE_DIR}/cmake/pack_web_assets.cmake
    BYPRODUCTS "${index_source}"
    COMMENT "Packing the web pages"
    VERBATIM)
  set_source_files_properties("${index_source}" PROPERTIES GENERATED TRUE)
  target_sources(${target} PRIVATE "${index_source}")
  add_dependencies(${target} corvane_web_assets)
  target_link_libraries(${target} PUBLIC PkgConfig::BROTLIDEC)
endfunction()

# The icons, rendered from the SVG sources in icons/ when the build is configured (an edited
# source configures again): the window icon (32×32), the larger application icons, and the
# tray icon (44×34). `corvane::assets::window_icon_png()` and `tray_icon_png()` return the bytes.
#
#   corvane_embed_icons(<target>)
function(corvane_embed_icons target)
  include(embed)
  find_program(CORVANE_RSVG_CONVERT rsvg-convert REQUIRED)
  set(out "${CMAKE_BINARY_DIR}/icons")
  file(MAKE_DIRECTORY "${out}")
  set(app_svg "${CMAKE_SOURCE_DIR}/icons/app.svg")
  set(tray_svg "${CMAKE_SOURCE_DIR}/icons/tray.svg")
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${app_svg}" "${tray_svg}")
  foreach(spec "32x32;32;32;${app_svg}" "128x128;128;128;${app_svg}" "128x128@2x;256;256;${app_svg}"
               "tray;44;34;${tray_svg}")
    list(GET spec 0 name)
    list(GET spec 1 width)
    list(GET spec 2 height)
    list(GET spec 3 svg)
    execute_process(COMMAND "${CORVANE_RSVG_CONVERT}" --width=${width} --height=${height} --format=png
        --output=${out}/${name}.png "${svg}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "rsvg-convert could not render ${svg}")
    endif()
  endforeach()
  corvane_embed(${target} FILE "${out}/32x32.png" FUNCTION corvane::assets::window_icon_png)
  corvane_embed(${target} FILE "${out}/tray.png" FUNCTION corvane::assets::tray_icon_png)
endfunction()
