// Which build the program is, for -version: the commit of the checkout it was built from and the date of the
// build, written by the build (cmake/build_info.cmake) at every build.
#pragma once

namespace velto {

extern const char kBuildCommit[];
extern const char kBuildDate[];

}  // namespace velto
