# The window program tarvik-sms: the window and the application object in a
# library (the window tests link it too), start-up in the executable.
add_library(tarvik_window STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/application.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/application.h
  ${CMAKE_CURRENT_SOURCE_DIR}/main_window.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/main_window.h)
set_target_properties(tarvik_window PROPERTIES AUTOMOC ON)
target_include_directories(tarvik_window PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(tarvik_window PRIVATE TARVIK_VERSION="${PROJECT_VERSION}")
target_link_libraries(tarvik_window PUBLIC tarvik_app_core tarvik_gateway Qt6::Widgets)

# The icon as PNGs rendered from resources/tarvik-sms.svg (committed, so
# that the build needs no SVG support).
set(TARVIK_ICON_PNGS)
foreach(size 16 32 48 64 128 256)
  list(APPEND TARVIK_ICON_PNGS resources/tarvik-sms-${size}.png)
endforeach()
qt_add_resources(tarvik_window tarvik_icons
  PREFIX /icons
  BASE resources
  FILES ${TARVIK_ICON_PNGS})

add_executable(tarvik-sms ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(tarvik-sms PRIVATE tarvik_window)
install(TARGETS tarvik-sms RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
