find_program(QBL_NODE NAMES node nodejs)
if(NOT QBL_NODE)
  set(QBL_NODE node)
endif()
qbl_add_bench(desktoptyping SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktoptyping_bench.cpp DEPS support)
target_compile_definitions(bench_desktoptyping PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}"
  QBL_NODE="${QBL_NODE}")
add_dependencies(bench_desktoptyping Quorbel)
