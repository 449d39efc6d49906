// Boost.JSON built into the program, once: no libboost_json.so to map and relocate at every start.
#include <boost/json/src.hpp>
