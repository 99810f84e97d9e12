#include "core/log.h"

#include <cstdio>
#include <string>

namespace norvu::core {

void eprintln(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace norvu::core
