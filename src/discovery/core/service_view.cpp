// Turning cached records into what the listener sees.
#include "discovery/core/service_view.hpp"

#include <algorithm>

namespace discovery::core {

TxtRecord parse_txt(const wire::TxtData& txt) {
  TxtRecord out;
  for (const std::string& item : txt.strings) {
    const std::size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    if (key.empty()) {
      continue;
    }
    std::optional<std::string> value;
    if (eq != std::string::npos) {
      value = item.substr(eq + 1);
    }
    out.emplace(std::move(key), std::move(value));  // keeps the first occurrence
  }
  return out;
}

bool same_content(const ServiceInfo& a, const ServiceInfo& b) {
  if (a.server != b.server || a.port != b.port || a.txt != b.txt ||
      a.addresses.size() != b.addresses.size()) {
    return false;
  }
  std::vector<std::string> x = a.addresses;
  std::vector<std::string> y = b.addresses;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace discovery::core
