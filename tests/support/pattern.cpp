#include "support/pattern.hpp"

#include <regex>

namespace velto::test {

bool MatchesWhole(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

bool MatchesPart(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

std::vector<std::vector<std::string>> EveryMatch(const std::string& text, const std::string& pattern) {
  const std::regex expression(pattern);
  std::vector<std::vector<std::string>> matches;
  for (std::sregex_iterator it(text.begin(), text.end(), expression), end; it != end; ++it) {
    std::vector<std::string>& groups = matches.emplace_back();
    for (const auto& group : *it) groups.push_back(group.str());
  }
  return matches;
}

}  // namespace velto::test
