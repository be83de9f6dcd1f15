# The send logic without any toolkit: trimming, the field list, the reply
# line, the gateway address and the settings file.  Shared by the window
# program and the command-line sender.
add_library(tarvik_app_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/send_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codepage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp)
target_include_directories(tarvik_app_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarvik_app_core PUBLIC tarvik_digest tarvik_gateway)
