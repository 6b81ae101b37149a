// Boost.JSON's compiled part, built into the program from its single-source form rather than linked from its
// archive, which was compiled as one section: built here with a section for each function, the link keeps
// only the parser and the value types that the program uses.
#include <boost/json/src.hpp>
