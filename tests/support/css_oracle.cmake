# The flex-made CSS scanner that the tests and the fuzz target hold the library's against.
if(NOT TARGET zelk_css_oracle)
  find_package(FLEX REQUIRED)
  flex_target(css_oracle ${CMAKE_CURRENT_LIST_DIR}/css_oracle.l ${CMAKE_BINARY_DIR}/css_oracle.cc)
  add_library(zelk_css_oracle STATIC ${FLEX_css_oracle_OUTPUTS})
  target_include_directories(zelk_css_oracle PUBLIC ${CMAKE_CURRENT_LIST_DIR}
    PRIVATE ${PROJECT_SOURCE_DIR}/library)
  # generated code: its warnings are flex's, not ours
  target_compile_options(zelk_css_oracle PRIVATE -w)
  target_link_libraries(zelk_css_oracle PUBLIC zelk)
endif()
