/*
 * Checks the text that print_service and print_services append for stored records: the fixed
 * segments, the padding of the connection type, the escaping of control characters and the order
 * of lines. The helpers build a record with two variable fields and print it into a fresh string,
 * so each table row needs only an input and the expected text.
 */
#include "console/listing.hpp"

#include <string>

#include <gtest/gtest.h>

#include "devices/service_table.hpp"

namespace console {
namespace {

devices::Service microphone(const std::string& mac, const std::string& con_type) {
  return devices::Service{"kambelin-1.local.", "169.254.10.2", mac, con_type, "SN1",
                          "09h:05mins:07sec"};
}

std::string line_for(const devices::Service& service) {
  std::string out;
  print_service(service, out);
  return out;
}

TEST(Listing, LineHasTheFixedSegmentsAndPadsConnectionTypeToTenCodePoints) {
  // Padding counts what is shown, not the input bytes: caf\xC3\xA9 is five bytes but four code
  // points and gets six blanks, while an escape byte after "a" is shown as five characters and
  // gets five.
  const struct {
    const char* what;
    std::string con_type;
    std::string shown;  // between "connected: " and the next tab
  } cases[] = {
      {"absent key (one blank)", " ", "          "},
      {"empty", "", "          "},
      {"short", "wifi", "wifi      "},
      {"exactly ten", "ethernet10", "ethernet10"},
      {"eleven, written whole", "ethernet-11", "ethernet-11"},
      {"multi-byte counts code points", "caf\xC3\xA9", "caf\xC3\xA9      "},
      {"ten multi-byte",
       "\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1"
       "\xC3\xB1",
       "\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1"},
      {"escaped control counts as shown", "a\x1b", "a\\x1b     "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_for(microphone("00:11:22:33:44:55", c.con_type)),
              "ip: 169.254.10.2\tconnected: " + c.shown +
                  "\tmac: 00:11:22:33:44:55\tserial: SN1\tdetected at: 09h:05mins:07sec\n")
        << c.what;
  }
}

TEST(Listing, ValuesAreMadeSafeForTheTerminal) {
  // The NUL case passes its length, as the string would otherwise end at the NUL. The CSI literal
  // is split because a hex escape would take in the following 2.
  const struct {
    const char* what;
    std::string mac;
    std::string shown;
  } cases[] = {
      {"tab", "aa\tbb", "aa\\x09bb"},
      {"line end", "aa\nbb\r", "aa\\x0abb\\x0d"},
      {"escape sequence", "\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"NUL and DEL", std::string("a\0\x7f", 3), "a\\x00\\x7f"},
      {"C1 control (CSI)",
       "\xC2\x9B"
       "2J",
       "\\x9b2J"},
      {"ill-formed UTF-8", "a\xFF", "a\xEF\xBF\xBD"},
      {"printable UTF-8 kept", "\xE2\x82\xAC-\xF0\x9F\x8E\xA4", "\xE2\x82\xAC-\xF0\x9F\x8E\xA4"},
  };
  for (const auto& c : cases) {
    devices::Service service = microphone(c.mac, "wifi");
    // The same value goes into three fields, so each of them is shown to be escaped.
    service.ip_address = c.mac;
    service.serial = c.mac;
    EXPECT_EQ(line_for(service), "ip: " + c.shown + "\tconnected: wifi      \tmac: " + c.shown +
                                     "\tserial: " + c.shown + "\tdetected at: 09h:05mins:07sec\n")
        << c.what;
  }
}

TEST(Listing, OneLinePerRecordInTableOrder) {
  devices::ServiceTable table;
  std::string out;
  print_services(table, out);
  EXPECT_EQ(out, "");

  table.store("m2", microphone("m2", "wifi"));
  table.store("m1", microphone("m1", "ethernet"));
  // Storing m2 again replaces its record but keeps its place: usb is listed first, ahead of m1.
  table.store("m2", microphone("m2", "usb"));
  print_services(table, out);
  EXPECT_EQ(out,
            "ip: 169.254.10.2\tconnected: usb       \tmac: m2\tserial: SN1\tdetected at: "
            "09h:05mins:07sec\n"
            "ip: 169.254.10.2\tconnected: ethernet  \tmac: m1\tserial: SN1\tdetected at: "
            "09h:05mins:07sec\n");
}

}  // namespace
}  // namespace console
