# plcsim's simulation core, without I/O: the core of plcsim itself and the
# far end of the tests and the bench, which drive it in-process. Included
# wherever it is needed; defined once.
if(NOT TARGET plcsim_core)
  set(PLCSIM_DIR ${PROJECT_SOURCE_DIR}/tools/plcsim)
  add_library(plcsim_core STATIC ${PLCSIM_DIR}/sim_core.cpp ${PLCSIM_DIR}/config.cpp ${PLCSIM_DIR}/trace.cpp)
  target_include_directories(plcsim_core PUBLIC ${PLCSIM_DIR})
  target_compile_features(plcsim_core PUBLIC cxx_std_20)
  target_link_libraries(plcsim_core PRIVATE tavro_warnings)
endif()
