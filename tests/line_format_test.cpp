// A result line's forms, and the hex of a digest.

#include "run/line_format.h"


#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "checksum_fixture.h"

namespace {

TEST(LineFormat, Forms) {
  Sha384::Digest digest;
  digest.fill(std::byte{0xe7});
  std::string hex;
  // A SHA-384 digest is 48 bytes and each byte gives two digits, so the expected text is 96
  // characters.
  for (int i = 0; i < 48; ++i) hex += "e7";
  // Made with an empty error, since the expected line for a failed open names only the path.
  const Failure openFailed{Failure::Step::open, {}};
  const Failure readFailed{Failure::Step::read, Error{"Input/output error"}};
  struct Row {
    const char* name;
    Outcome outcome;
    bool checksumOnly;
    std::string line;
  };
  // Checksum only drops the path from a success; both kinds of failure keep it. The path's space
  // is printed as it is, unquoted.
  const Row rows[] = {
      {"success with path", digest, false, hex + " - dir/my file.bin"},
      {"success, checksum only", digest, true, hex},
      {"open failure", openFailed, false, "Unable to open file dir/my file.bin"},
      {"open failure keeps its path with checksum only", openFailed, true,
       "Unable to open file dir/my file.bin"},
      {"read failure", readFailed, true, "read dir/my file.bin: Input/output error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(lineOf("dir/my file.bin", row.outcome, row.checksumOnly), row.line);
  }
}

TEST(ToHex, LowercaseHighNibbleFirst) {
  // 0x00 and 0x0f show that leading zeros are kept; 0xa5 would read 5a if the nibbles were
  // swapped.
  const std::byte bytes[] = {std::byte{0x00}, std::byte{0x0f}, std::byte{0xa5}, std::byte{0xff}};
  EXPECT_EQ(toHex(bytes), "000fa5ff");
}

}  // namespace
