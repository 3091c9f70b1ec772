# Planar geometry for the geo predicates comes from GEOS through its
# re-entrant C API (geos_c); the C++ API is not used.
find_package(GEOS 3.9 REQUIRED CONFIG)
target_link_libraries(morvalen_core PUBLIC GEOS::geos_c)
