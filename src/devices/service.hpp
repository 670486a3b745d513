#pragma once

#include <string>

namespace devices {

// One microphone as last resolved. Made whole and replaced whole, never edited.
struct Service {
  std::string hostname;    // SRV target host; kept, not shown
  std::string ip_address;  // first address the resolver listed, as text
  std::string mac;         // TXT "mac"; also the record's key in the table
  std::string con_type;    // TXT "con_type", or " " when the key is absent
  std::string serial;      // TXT "serial", or " " when the key is absent
  std::string time;        // local time of day when the record was made, "09h:05mins:07sec"

  friend bool operator==(const Service&, const Service&) = default;
};

}  // namespace devices
