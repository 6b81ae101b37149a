// Regular expressions (ECMAScript's grammar, as std::regex reads it) for the tests' checks of texts. They are
// built in this one unit: std::regex's templates cost every unit that instantiates them seconds of compile
// time under the sanitizers.
#pragma once

#include <string>
#include <vector>

namespace velto::test {

// Whether pattern matches the whole of text.
bool MatchesWhole(const std::string& text, const std::string& pattern);

// Whether pattern matches some part of text.
bool MatchesPart(const std::string& text, const std::string& pattern);

// Every match of pattern in text, in order, each as what its groups caught: [0] the whole match, then the
// groups in order.
std::vector<std::vector<std::string>> EveryMatch(const std::string& text, const std::string& pattern);

}  // namespace velto::test
