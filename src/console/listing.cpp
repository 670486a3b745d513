/*
 * Formats records as tab-separated lines, passing each field through append_terminal_safe so that
 * a tab or newline inside a value cannot break the layout.
 */
#include "console/listing.hpp"

#include <cstddef>

#include "console/terminal_text.hpp"

namespace console {

void print_service(const devices::Service& service, std::string& out) {
  constexpr std::size_t con_type_width = 10;  // code points; longer values are written whole
  out += "ip: ";
  append_terminal_safe(out, service.ip_address);
  out += "\tconnected: ";
  const std::size_t width = append_terminal_safe(out, service.con_type);
  // The guard keeps the unsigned subtraction from wrapping: a width of 4 adds 6 spaces, a width of
  // 12 adds none.
  if (width < con_type_width) out.append(con_type_width - width, ' ');
  out += "\tmac: ";
  append_terminal_safe(out, service.mac);
  out += "\tserial: ";
  append_terminal_safe(out, service.serial);
  out += "\tdetected at: ";
  append_terminal_safe(out, service.time);
  out += '\n';
}

void print_services(const devices::ServiceTable& services, std::string& out) {
  for (const auto& entry : services) print_service(entry.service, out);
}

}  // namespace console
