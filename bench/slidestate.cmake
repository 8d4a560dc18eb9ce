qbl_add_bench(slidestate SOURCES ${CMAKE_CURRENT_LIST_DIR}/slidestate_bench.cpp
  DEPS slidestate slidepaste officesim officesim_ppt converter com win qbl::zip nlohmann_json::nlohmann_json)
