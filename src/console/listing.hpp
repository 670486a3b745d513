#pragma once

#include <string>

#include "devices/service.hpp"
#include "devices/service_table.hpp"

namespace console {

// Writes one listing line for a record into out:
// "ip: <ip>\tconnected: <con_type padded to 10>\tmac: <mac>\tserial: <serial>\tdetected at:
// <time>\n"
void print_service(const devices::Service& service, std::string& out);

// Writes the listing into out: one line per record, in table order. An empty table writes nothing.
void print_services(const devices::ServiceTable& services, std::string& out);

}  // namespace console
