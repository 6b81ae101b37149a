// Boost.URL's compiled part, built into the program from its single-source form: its archive is not among
// the system's Boost packages that the build uses, and the program takes only reference resolution from it.
//
// Boost.URL 1.81 includes <iostream> in url_base.ipp without using it. That include alone would give the
// program a static initialiser of the standard streams, and with it (the C++ runtime being built in) the
// whole of iostreams and locales, about 350 KB. libstdc++'s own include guard, set first, makes it empty; a
// use of the streams would then fail to compile rather than go unnoticed.
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
