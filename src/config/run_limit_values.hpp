// The values of the run limits' options: sizes such as 512M or 4G (bytes, with a binary unit: K, M, G or T,
// either case, or none for bytes), counts of tasks and numbers of cores (2, 0.5). Every one above zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

std::optional<std::uint64_t> ParseSize(std::string_view text);
std::optional<std::uint64_t> ParseCount(std::string_view text);
std::optional<double> ParseCores(std::string_view text);

// A size as an option writes it, in its largest whole unit: 64M, 1536K, 4G, 1000.
std::string SizeText(std::uint64_t bytes);

}  // namespace velto
