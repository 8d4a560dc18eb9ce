qbl_add_bench(shotplace SOURCES ${CMAKE_CURRENT_LIST_DIR}/shotplace_bench.cpp
  DEPS shotplace slidestate slidepaste docpaste anchorfind officesim officesim_ppt converter com
    win qbl::zip nlohmann_json::nlohmann_json)
